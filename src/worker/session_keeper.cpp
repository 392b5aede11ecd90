#include "worker/session_keeper.hpp"

#include <algorithm>
#include <limits>

#include "async/event_loop.hpp"
#include "log.hpp"

namespace velmarond {

namespace {

// The later of two uplink counters; none only when both are none.
std::optional<uint32_t> laterUplink(std::optional<uint32_t> a, std::optional<uint32_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

SessionKeeper::SessionKeeper(LoraWanSessionManagerRef manager, int64_t uplinkSaveIntervalMs)
    : manager_(std::move(manager)), uplinkSaveIntervalMs_(uplinkSaveIntervalMs) {}

SessionKeeperRef SessionKeeper::open(const std::string& path, LoraWanSessionManagerRef manager) {
  auto keeper = std::make_shared<SessionKeeper>(std::move(manager));
  try {
    keeper->attach(std::make_unique<SessionStore>(path));
    return keeper;
  } catch (const CatchableError& e) {
    logLine("session store unavailable: " + std::string(e.what()));
  }
  keeper->retryOpen(path);
  return keeper;
}

void SessionKeeper::retryOpen(std::string path) {
  std::weak_ptr<SessionKeeper> self = weak_from_this();
  sleepAsync(kStoreRetryMs).addCallback([self, path] {
    auto keeper = self.lock();
    if (!keeper) return;
    try {
      keeper->attach(std::make_unique<SessionStore>(path));
      logLine("session store opened");
    } catch (const CatchableError&) {
      // The reason was logged at start; it is tried again quietly.
      keeper->retryOpen(path);
    }
  });
}

size_t SessionKeeper::attach(std::unique_ptr<SessionStore> store) {
  store_ = std::move(store);
  try {
    const size_t taken = restore();
    logLine("INFO: " + std::to_string(taken) + " stored sessions restored");
    return taken;
  } catch (...) {
    store_.reset();
    throw;
  }
}

SessionStore& SessionKeeper::store() {
  if (!store_) throw SqliteError("session store unavailable");
  return *store_;
}

SessionOrigin SessionKeeper::classify(const LoraWanSession& stored, const LoraWanSessionRef& held) const {
  if (held && held->origin == SessionOrigin::CONFIGURATION && held->nwkSKey == stored.nwkSKey &&
      held->appSKey == stored.appSKey)
    return SessionOrigin::CONFIGURATION;
  for (const OtaaDevice& dev : manager_->otaa)
    if (dev.devAddr == stored.devAddr) return SessionOrigin::JOIN;
  return SessionOrigin::API;
}

size_t SessionKeeper::restore() {
  SessionStore& db = store();
  const auto held = manager_->sessions;
  size_t taken = 0;
  std::vector<DevAddr> dropped;
  std::vector<LoraWanSessionRef> classified;
  for (LoraWanSessionRef& stored : db.loadSessions()) {
    auto it = held.find(stored->devAddr);
    if (stored->origin == SessionOrigin::UNRECORDED) {
      stored->origin = classify(*stored, it == held.end() ? nullptr : it->second);
      classified.push_back(stored);
    }
    if (it == held.end()) {
      // The table starts with the configuration's sessions: one of them
      // that is not there any more was taken out of the file.
      if (stored->origin == SessionOrigin::CONFIGURATION) {
        logLine("stored session devAddr=" + toHex(stored->devAddr) + " dropped: no longer in the configuration");
        dropped.push_back(stored->devAddr);
        continue;
      }
      storedAs(stored, stored->fCntDn);
      manager_->sessions[stored->devAddr] = std::move(stored);
      ++taken;
    } else if (it->second->nwkSKey == stored->nwkSKey && it->second->appSKey == stored->appSKey) {
      it->second->fCntUp = laterUplink(it->second->fCntUp, stored->fCntUp);
      it->second->fCntDn = std::max(it->second->fCntDn, stored->fCntDn);
      ++taken;
    }
  }
  const std::vector<StoredDevNonce> storedNonces = db.loadDevNonces();
  db.transaction([&] {
    for (const DevAddr& devAddr : dropped) db.remove(devAddr);
    // Rows of an older store that came back keep their origin from now on.
    for (const LoraWanSessionRef& s : classified)
      if (manager_->getSession(s->devAddr) == s) db.put(*s, s->fCntDn);
    for (const auto& [devAddr, s] : held) db.put(*s, s->fCntDn);
    // DevNonces the manager took while the store was away.
    for (const OtaaDevice& dev : manager_->otaa) {
      auto history = manager_->devNonces.find(dev.devEui);
      if (history == manager_->devNonces.end()) continue;
      for (const DevNonce& n : history->second.inOrder()) {
        const bool known = std::any_of(storedNonces.begin(), storedNonces.end(), [&](const StoredDevNonce& s) {
          return s.devEui == dev.devEui && s.devNonce == n;
        });
        if (!known) db.addDevNonce({dev.appEui, dev.devEui, n});
      }
    }
  });
  for (const auto& [devAddr, s] : held) storedAs(s, s->fCntDn);
  // Those of joins that could not be stored were among the manager's.
  unsavedNonces_.clear();
  for (const StoredDevNonce& n : storedNonces) manager_->devNonces[n.devEui].add(n.devNonce);
  return taken;
}

void SessionKeeper::sessionMade(const LoraWanSessionRef& s) {
  SessionStore& db = store();
  db.transaction([&] { db.put(*s, s->fCntDn); });
  storedAs(s, s->fCntDn);
}

void SessionKeeper::joined(const LoraWanSessionRef& s, const StoredDevNonce& nonce) {
  try {
    SessionStore& db = store();
    db.transaction([&] {
      writeUnsavedNonces(db);
      db.put(*s, s->fCntDn);
      db.addDevNonce(nonce);
    });
  } catch (const CatchableError&) {
    if (unsavedNonces_.size() >= kMaxUnsavedDevNonces) unsavedNonces_.erase(unsavedNonces_.begin());
    unsavedNonces_.push_back(nonce);
    // Without a store, opening it writes every DevNonce the manager holds.
    if (store_) scheduleSave();
    throw;
  }
  unsavedNonces_.clear();
  storedAs(s, s->fCntDn);
}

void SessionKeeper::writeUnsavedNonces(SessionStore& db) {
  for (const StoredDevNonce& n : unsavedNonces_) db.addDevNonce(n);
}

void SessionKeeper::sessionDeleted(const DevAddr& devAddr) {
  SessionStore& db = store();
  db.transaction([&] { db.remove(devAddr); });
  reservations_.erase(devAddr);
  pendingUplinks_.erase(devAddr);
}

uint32_t SessionKeeper::limitOf(const LoraWanSessionRef& s) const {
  auto it = reservations_.find(s->devAddr);
  // A session the store has not seen has nothing reserved.
  if (it == reservations_.end() || it->second.session.lock() != s) return s->fCntDn;
  return it->second.limit;
}

void SessionKeeper::storedAs(const LoraWanSessionRef& s, uint32_t limit) {
  reservations_[s->devAddr] = {s, limit, s->fCntUp};
}

bool SessionKeeper::storedAsIs(const LoraWanSessionRef& s) const {
  auto it = reservations_.find(s->devAddr);
  return it != reservations_.end() && it->second.session.lock() == s && it->second.fCntUp == s->fCntUp &&
         it->second.limit >= s->fCntDn;
}

void SessionKeeper::reserveDownlink(const LoraWanSessionRef& s) {
  const uint32_t next = s->fCntDn;
  if (next < limitOf(s)) return;
  const uint32_t room = std::numeric_limits<uint32_t>::max() - next;
  const uint32_t limit = next + std::min(kDownlinkReserveBlock, room);
  // The reservation counts only once it is committed.
  SessionStore& db = store();
  db.transaction([&] { db.putCounters(*s, limit); });
  storedAs(s, limit);
}

void SessionKeeper::uplinkCounted(const LoraWanSessionRef& s) {
  // Without a store the counter stays in the session, which the store takes
  // whole when it opens.
  if (!store_) return;
  pendingUplinks_[s->devAddr] = s;
  scheduleSave();
}

void SessionKeeper::scheduleSave() {
  if (saveScheduled_) return;
  saveScheduled_ = true;
  std::weak_ptr<SessionKeeper> self = weak_from_this();
  sleepAsync(uplinkSaveIntervalMs_).addCallback([self] {
    if (auto keeper = self.lock()) {
      keeper->saveScheduled_ = false;
      keeper->saveUplinks();
    }
  });
}

void SessionKeeper::saveUplinks() {
  if (pendingUplinks_.empty() && unsavedNonces_.empty()) return;
  auto pending = std::move(pendingUplinks_);
  pendingUplinks_.clear();
  try {
    std::vector<LoraWanSessionRef> moved;
    for (const auto& [devAddr, weak] : pending) {
      // A session replaced or dropped meanwhile was stored whole by then.
      LoraWanSessionRef s = weak.lock();
      if (s && manager_->getSession(devAddr) == s && !storedAsIs(s)) moved.push_back(std::move(s));
    }
    if (moved.empty() && unsavedNonces_.empty()) return;
    SessionStore& db = store();
    db.transaction([&] {
      writeUnsavedNonces(db);
      for (const LoraWanSessionRef& s : moved) db.putCounters(*s, limitOf(s));
    });
    unsavedNonces_.clear();
    for (const LoraWanSessionRef& s : moved) storedAs(s, limitOf(s));
  } catch (const CatchableError& e) {
    logLine(std::string(unsavedNonces_.empty() ? "cannot save frame counters: "
                                               : "cannot save frame counters and DevNonces: ") +
            e.what());
    // Tried again at the next interval, unless newer counters came meanwhile.
    for (auto& [devAddr, weak] : pending) pendingUplinks_.try_emplace(devAddr, std::move(weak));
    scheduleSave();
  }
}

void SessionKeeper::flush() {
  SessionStore& db = store();
  std::vector<LoraWanSessionRef> moved;
  for (const auto& [devAddr, s] : manager_->sessions)
    if (!storedAsIs(s)) moved.push_back(s);
  if (!moved.empty() || !unsavedNonces_.empty()) {
    db.transaction([&] {
      writeUnsavedNonces(db);
      for (const LoraWanSessionRef& s : moved) db.putCounters(*s, limitOf(s));
    });
    unsavedNonces_.clear();
    for (const LoraWanSessionRef& s : moved) storedAs(s, limitOf(s));
  }
  pendingUplinks_.clear();
  // The process ends without closing the store: the log is emptied now, or
  // every stop would leave it larger.
  db.checkpoint();
}

}  // namespace velmarond
