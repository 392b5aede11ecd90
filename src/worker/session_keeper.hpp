// When the worker's sessions reach their store: a session whole when it is
// made or dropped, uplink counters gathered and written at most once per
// interval, downlink counters reserved ahead in blocks and stored before the
// first of a block is used, so that after any crash no downlink counter is
// used twice. The store is written without wearing out a board's flash card.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "lorawan/lorawan_session_manager.hpp"
#include "worker/session_store.hpp"

namespace velmarond {

// Uplink counters of a session are written at most this often.
inline constexpr int64_t kUplinkSaveIntervalMs = 5000;
// Downlink counters reserved by one write.
inline constexpr uint32_t kDownlinkReserveBlock = 16;

class SessionKeeper : public std::enable_shared_from_this<SessionKeeper> {
 public:
  SessionKeeper(std::unique_ptr<SessionStore> store, LoraWanSessionManagerRef manager,
                int64_t uplinkSaveIntervalMs = kUplinkSaveIntervalMs);

  // At start, with the configuration's personalised sessions in the table:
  // adds the stored sessions that the configuration does not name; a
  // configured session whose keys equal the stored ones takes the stored
  // counters, one with other keys starts afresh. Then stores the configured
  // sessions and hands the stored DevNonces to the manager. Gives the number
  // of stored sessions taken.
  size_t restore();

  // A session just made through the API: stored before it is served.
  // SqliteError when it cannot be.
  void sessionMade(const LoraWanSessionRef& s);
  // A session just made by an accepted join, with the DevNonce it used.
  void joined(const LoraWanSessionRef& s, const StoredDevNonce& nonce);
  // A session dropped through the API. SqliteError when it cannot be.
  void sessionDeleted(const DevAddr& devAddr);

  // The session's uplink counter moved: written within the interval.
  void uplinkCounted(const LoraWanSessionRef& s);
  // Called before the session's downlink counter is used: a counter not yet
  // reserved reserves the next block first. SqliteError when it cannot be
  // stored; the counter must then not be used.
  void reserveDownlink(const LoraWanSessionRef& s);

  // Writes every session's counters now (clean stop). SqliteError on failure.
  void flush();

 private:
  struct Reservation {
    std::weak_ptr<LoraWanSession> session;
    uint32_t limit = 0;  // the first downlink counter not reserved
  };

  // The first downlink counter not reserved for s.
  uint32_t limitOf(const LoraWanSessionRef& s) const;
  void scheduleSave();
  void saveUplinks();

  std::unique_ptr<SessionStore> store_;
  LoraWanSessionManagerRef manager_;
  int64_t uplinkSaveIntervalMs_;
  std::unordered_map<DevAddr, Reservation, DevAddrHash> reservations_;
  std::unordered_map<DevAddr, std::weak_ptr<LoraWanSession>, DevAddrHash> pendingUplinks_;
  bool saveScheduled_ = false;
};

using SessionKeeperRef = std::shared_ptr<SessionKeeper>;

}  // namespace velmarond
