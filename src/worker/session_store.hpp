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
  // the log never keeps more than 1 MiB between writes. SqliteError on
  // failure.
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
  void remove(const DevAddr& devAddr);
  // Remembers one more DevNonce of a device, forgetting its oldest beyond
  // kDevNoncesKept.
  void addDevNonce(const StoredDevNonce& nonce);

  // Folds the write-ahead log into the file and empties it (at a clean
  // stop; opening does it too).
  void checkpoint();

  // Runs body in one transaction (see SqliteDatabase::transaction).
  template <class Body>
  void transaction(Body&& body) {
    db_.transaction(std::forward<Body>(body));
  }

 private:
  SqliteDatabase db_;
  std::unique_ptr<SqliteStatement> selectSessions_, putSession_, deleteSession_, selectNonces_, insertNonce_,
      pruneNonces_;
};

}  // namespace velmarond
