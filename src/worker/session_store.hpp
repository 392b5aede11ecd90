// The LoRaWAN sessions and join nonces that outlive the process, kept in a
// SQLite file of their own that only the "worker" thread opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lorawan/lorawan_session.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "utils/sqlite.hpp"

namespace velmarond {

// How many DevNonces of one OTAA device are kept, the newest ones.
inline constexpr size_t kDevNoncesKept = 1024;

// How large the write-ahead log may be between writes. Writing every
// counter of 20,000 sessions fills about 2.6 MB of it for a moment; that
// space is given back rather than kept for the next write.
inline constexpr int64_t kWalSizeLimitBytes = 1 << 20;

// One DevNonce that an OTAA device (AppEUI, DevEUI) has used.
struct StoredDevNonce {
  Eui appEui{};
  Eui devEui{};
  DevNonce devNonce{};
};

class SessionStore {
 public:
  // Opens (creating) the file at path, private to its owner, and its
  // tables, emptying the write-ahead log that an unclean end left behind;
  // the log never keeps more than kWalSizeLimitBytes between writes.
  // SqliteError on failure.
  explicit SessionStore(const std::string& path);

  // Every stored session with its origin (UNRECORDED for a row written
  // before origins were kept). Its downlink counter is the first one never
  // reserved, so no counter it returns was used before. A row that cannot
  // be read is logged and left out.
  std::vector<LoraWanSessionRef> loadSessions();
  // The stored DevNonces, each device's oldest first.
  std::vector<StoredDevNonce> loadDevNonces();

  // Writes the session's row whole (no uplink counter taken yet: NULL),
  // with fCntDnLimit in place of its downlink counter: every downlink
  // counter below it may have been used.
  void put(const LoraWanSession& s, uint32_t fCntDnLimit);
  // The same for a session whose row holds everything but its counters:
  // only they are written, which leaves the key's index untouched (the
  // whole row when there is none).
  void putCounters(const LoraWanSession& s, uint32_t fCntDnLimit);
  void remove(const DevAddr& devAddr);
  // Remembers one more DevNonce of a device, forgetting its oldest beyond
  // kDevNoncesKept.
  void addDevNonce(const StoredDevNonce& nonce);

  // Folds the write-ahead log into the file and empties it (at a clean
  // stop; opening does it too). When it cannot (another connection reads
  // from the log), it logs why: what is committed stays committed, and the
  // log only takes room until the next try.
  void checkpoint();

  // Runs body in one transaction (see SqliteDatabase::transaction); then,
  // when the write-ahead log has passed kWalSizeLimitBytes, checkpoints.
  template <class Body>
  void transaction(Body&& body) {
    db_.transaction(std::forward<Body>(body));
    keepLogWithinBound();
  }

 private:
  void keepLogWithinBound();

  std::string walPath_;
  SqliteDatabase db_;
  std::unique_ptr<SqliteStatement> selectSessions_, putSession_, putCounters_, deleteSession_, selectNonces_,
      insertNonce_, pruneNonces_;
};

}  // namespace velmarond
