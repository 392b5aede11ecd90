#include "worker/session_keeper.hpp"

#include <algorithm>
#include <limits>

#include "async.hpp"
#include "log.hpp"

namespace velmarond {

SessionKeeper::SessionKeeper(std::unique_ptr<SessionStore> store, LoraWanSessionManagerRef manager,
                             int64_t uplinkSaveIntervalMs)
    : store_(std::move(store)), manager_(std::move(manager)), uplinkSaveIntervalMs_(uplinkSaveIntervalMs) {}

size_t SessionKeeper::restore() {
  const auto configured = manager_->sessions;
  size_t taken = 0;
  for (LoraWanSessionRef& stored : store_->loadSessions()) {
    auto it = configured.find(stored->devAddr);
    if (it == configured.end()) {
      reservations_[stored->devAddr] = {stored, stored->fCntDn};
      manager_->sessions[stored->devAddr] = std::move(stored);
      ++taken;
    } else if (it->second->nwkSKey == stored->nwkSKey && it->second->appSKey == stored->appSKey) {
      it->second->fCntUp = stored->fCntUp;
      it->second->fCntDn = stored->fCntDn;
      ++taken;
    }
  }
  store_->transaction([&] {
    for (const auto& [devAddr, s] : configured) store_->put(*s, s->fCntDn);
  });
  for (const auto& [devAddr, s] : configured) reservations_[devAddr] = {s, s->fCntDn};
  for (const StoredDevNonce& n : store_->loadDevNonces()) manager_->devNonces[n.devEui].add(n.devNonce);
  return taken;
}

void SessionKeeper::sessionMade(const LoraWanSessionRef& s) {
  store_->transaction([&] { store_->put(*s, s->fCntDn); });
  reservations_[s->devAddr] = {s, s->fCntDn};
}

void SessionKeeper::joined(const LoraWanSessionRef& s, const StoredDevNonce& nonce) {
  store_->transaction([&] {
    store_->put(*s, s->fCntDn);
    store_->addDevNonce(nonce);
  });
  reservations_[s->devAddr] = {s, s->fCntDn};
}

void SessionKeeper::sessionDeleted(const DevAddr& devAddr) {
  store_->transaction([&] { store_->remove(devAddr); });
  reservations_.erase(devAddr);
  pendingUplinks_.erase(devAddr);
}

uint32_t SessionKeeper::limitOf(const LoraWanSessionRef& s) const {
  auto it = reservations_.find(s->devAddr);
  // A session the store has not seen has nothing reserved.
  if (it == reservations_.end() || it->second.session.lock() != s) return s->fCntDn;
  return it->second.limit;
}

void SessionKeeper::reserveDownlink(const LoraWanSessionRef& s) {
  const uint32_t next = s->fCntDn;
  if (next < limitOf(s)) return;
  const uint32_t room = std::numeric_limits<uint32_t>::max() - next;
  const uint32_t limit = next + std::min(kDownlinkReserveBlock, room);
  // The reservation counts only once it is committed.
  store_->transaction([&] { store_->put(*s, limit); });
  reservations_[s->devAddr] = {s, limit};
}

void SessionKeeper::uplinkCounted(const LoraWanSessionRef& s) {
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
  if (pendingUplinks_.empty()) return;
  auto pending = std::move(pendingUplinks_);
  pendingUplinks_.clear();
  try {
    store_->transaction([&] {
      for (const auto& [devAddr, weak] : pending) {
        // A session replaced or dropped meanwhile was stored whole by then.
        LoraWanSessionRef s = weak.lock();
        if (s && manager_->getSession(devAddr) == s) store_->put(*s, limitOf(s));
      }
    });
  } catch (const CatchableError& e) {
    logLine(std::string("cannot save frame counters: ") + e.what());
    // Tried again at the next interval, unless newer counters came meanwhile.
    for (auto& [devAddr, weak] : pending) pendingUplinks_.try_emplace(devAddr, std::move(weak));
    scheduleSave();
  }
}

void SessionKeeper::flush() {
  store_->transaction([&] {
    for (const auto& [devAddr, s] : manager_->sessions) store_->put(*s, limitOf(s));
  });
  pendingUplinks_.clear();
}

}  // namespace velmarond
