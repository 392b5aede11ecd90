// When the worker's sessions reach their store: a session whole when it is
// made or dropped, uplink counters gathered and written at most once per
// interval, downlink counters reserved ahead in blocks and stored before the
// first of a block is used, so that after any crash no downlink counter is
// used twice. The store is written without wearing out a board's flash card.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lorawan/lorawan_session_manager.hpp"
#include "worker/session_store.hpp"

namespace velmarond {

// Uplink counters of a session are written at most this often.
inline constexpr int64_t kUplinkSaveIntervalMs = 5000;
// Downlink counters reserved by one write.
inline constexpr uint32_t kDownlinkReserveBlock = 16;
// A store that cannot be opened is tried again this often.
inline constexpr int64_t kStoreRetryMs = 5000;
// DevNonces of joins that could not be stored, kept for the store meanwhile;
// beyond this the oldest is forgotten.
inline constexpr size_t kMaxUnsavedDevNonces = 4096;

class SessionKeeper;
using SessionKeeperRef = std::shared_ptr<SessionKeeper>;

class SessionKeeper : public std::enable_shared_from_this<SessionKeeper> {
 public:
  // A keeper whose store is not open yet.
  SessionKeeper(LoraWanSessionManagerRef manager, int64_t uplinkSaveIntervalMs = kUplinkSaveIntervalMs);

  // Opens the store at path and restores from it, logging how many stored
  // sessions came back. A store that cannot be opened does not stop the
  // gateway: the reason is logged, the sessions live in memory only, and
  // opening is tried again every kStoreRetryMs. Meanwhile what needs the
  // store fails: adding or deleting a session through the API, a downlink (no
  // counter can be reserved) and the clean stop's save.
  static SessionKeeperRef open(const std::string& path, LoraWanSessionManagerRef manager);

  // Takes an opened store and restores from it (see restore); gives the
  // number of stored sessions taken.
  size_t attach(std::unique_ptr<SessionStore> store);
  bool attached() const { return store_ != nullptr; }

  // Restores the stored sessions under those in the table (at start, the
  // configuration's personalised ones): a stored session the table does not
  // hold comes back, unless it came from the configuration, which no longer
  // lists it: that one is dropped from the store (logged with its DevAddr);
  // one whose keys equal the table's gives it the higher of each counter (at
  // start, the stored ones); one with other keys yields to the table's,
  // which starts afresh. A row of an older store without its origin is
  // classified first: the configuration's when the table's configured
  // session has its keys, a join's when an OTAA device has its DevAddr, else
  // the API's; none is dropped for want of an origin. Then stores the table
  // and merges the DevNonces both ways. Gives the number of stored sessions
  // taken.
  size_t restore();

  // A session just made through the API: stored before it is served.
  // SqliteError when it cannot be.
  void sessionMade(const LoraWanSessionRef& s);
  // A session just made by an accepted join, with the DevNonce it used,
  // stored before the join is answered. SqliteError when it cannot be: the
  // join must then not be answered; its DevNonce is kept for the next write
  // that succeeds (tried again every interval), so that once the store
  // takes writes again the request cannot be replayed, restarts included.
  void joined(const LoraWanSessionRef& s, const StoredDevNonce& nonce);
  // A session dropped through the API. SqliteError when it cannot be.
  void sessionDeleted(const DevAddr& devAddr);

  // The session's uplink counter moved: written within the interval, only
  // its counters, and only when they differ from the stored ones.
  void uplinkCounted(const LoraWanSessionRef& s);
  // Called before the session's downlink counter is used: a counter not yet
  // reserved reserves the next block first. SqliteError when it cannot be
  // stored; the counter must then not be used.
  void reserveDownlink(const LoraWanSessionRef& s);

  // Writes every session's counters that the store does not hold yet and
  // empties the store's write-ahead log (clean stop). SqliteError when the
  // counters cannot be written; a log that cannot be emptied is only
  // logged (SessionStore::checkpoint).
  void flush();

 private:
  // What the store holds of a session's counters.
  struct Reservation {
    std::weak_ptr<LoraWanSession> session;
    uint32_t limit = 0;  // the first downlink counter not reserved
    std::optional<uint32_t> fCntUp;
  };

  // The origin of a stored row that has none, held being the table's
  // session of its DevAddr (or null).
  SessionOrigin classify(const LoraWanSession& stored, const LoraWanSessionRef& held) const;
  // The first downlink counter not reserved for s.
  uint32_t limitOf(const LoraWanSessionRef& s) const;
  // Records that the store holds s with these counters now.
  void storedAs(const LoraWanSessionRef& s, uint32_t limit);
  // Whether the store holds s's counters as they are (nothing to write).
  bool storedAsIs(const LoraWanSessionRef& s) const;
  void scheduleSave();
  void saveUplinks();
  // Writes the DevNonces of joins that could not be stored (inside a
  // transaction).
  void writeUnsavedNonces(SessionStore& db);

  // The open store; an error when there is none.
  SessionStore& store();
  void retryOpen(std::string path);

  std::unique_ptr<SessionStore> store_;
  LoraWanSessionManagerRef manager_;
  int64_t uplinkSaveIntervalMs_;
  std::unordered_map<DevAddr, Reservation, DevAddrHash> reservations_;
  std::unordered_map<DevAddr, std::weak_ptr<LoraWanSession>, DevAddrHash> pendingUplinks_;
  // DevNonces of joins not answered because they could not be stored.
  std::vector<StoredDevNonce> unsavedNonces_;
  bool saveScheduled_ = false;
};

}  // namespace velmarond
