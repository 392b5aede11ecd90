/*
 * Exercises SessionStore, the SQLite file that keeps LoRaWAN sessions and recent DevNonces. Each
 * test writes through put, remove or addDevNonce inside transaction and reads back with
 * loadSessions or loadDevNonces, sometimes through a second SessionStore on the same path to show
 * what reached the file. One test writes rows directly with SqliteDatabase, bypassing put, to
 * check how loading treats rows it cannot decode.
 */
#include "worker/session_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;

// Each test gets a fresh directory, so the file starts absent and no rows carry over between
// tests.
struct Store : ::testing::Test {
  std::string path = makeTempDir() + "/sessions.sqlite3";
};

TEST_F(Store, SessionsComeBackWholeWithTheReservedDownlinkCounter) {
  auto s = abpSession();
  s->region = Region::EU_863_870;
  s->fCntUp = 70000;
  s->fCntDn = 3;
  s->dlSettings = 0x12;
  s->rxDelay = 5;
  {
    // The store is closed at the brace, so the second SessionStore reads what reached the file
    // rather than what the first connection held.
    SessionStore store(path);
    // The second argument of put becomes the stored downlink counter: the loaded session comes
    // back with 4294967295, the largest uint32, and not the in-memory fCntDn of 3.
    store.transaction([&] { store.put(*s, 4294967295u); });
  }
  SessionStore store(path);
  auto loaded = store.loadSessions();
  ASSERT_EQ(loaded.size(), 1u);
  const LoraWanSession& l = *loaded[0];
  EXPECT_EQ(l.region, Region::EU_863_870);
  EXPECT_EQ(l.devAddr, s->devAddr);
  EXPECT_EQ(l.netId, s->netId);
  EXPECT_EQ(l.nwkSKey, s->nwkSKey);
  EXPECT_EQ(l.appSKey, s->appSKey);
  EXPECT_EQ(l.fCntUp, 70000u);
  EXPECT_EQ(l.fCntDn, 4294967295u);
  EXPECT_EQ(l.dlSettings, 0x12);
  EXPECT_EQ(l.rxDelay, 5);
}

TEST_F(Store, PutReplacesTheRowAndRemoveDropsIt) {
  SessionStore store(path);
  auto a = abpSession();
  auto b = newLoraWanSession(Region::AS_923_925, {1, 2, 3, 4}, {0, 0, 1}, {}, {});
  store.transaction([&] {
    store.put(*a, 16);
    // b's uplink counter was never set, so its row holds no uplink counter.
    store.put(*b, 0);
  });
  a->fCntUp = 9;
  // A second put for the same DevAddr replaces the row, which is why two rows load and not three.
  store.transaction([&] { store.put(*a, 32); });
  auto loaded = store.loadSessions();
  ASSERT_EQ(loaded.size(), 2u);
  for (const auto& l : loaded) {
    if (l->devAddr == a->devAddr) {
      EXPECT_EQ(l->fCntUp, 9u);
      EXPECT_EQ(l->fCntDn, 32u);
    } else {
      // No uplink taken yet: none, not 0 (0 would refuse a first frame 0).
      EXPECT_EQ(l->fCntUp, std::nullopt);
    }
  }
  store.transaction([&] { store.remove(a->devAddr); });
  loaded = store.loadSessions();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->devAddr, b->devAddr);
}

TEST_F(Store, AnUnreadableRowIsLoggedAndLeftOut) {
  {
    SessionStore store(path);
    store.transaction([&] { store.put(*abpSession(), 0); });
  }
  {
    SqliteDatabase db(path);
    // Three rows that each break one rule: a non-hex character in the DevAddr, an unknown region
    // name, and an uplink counter of -1. The last column fills the origin. Each must be skipped
    // alone while the good row still loads.
    db.exec(
        "insert into session values ('0102030G', 'AS_923_925', '000013', "
        "'000102030405060708090A0B0C0D0E0F', '000102030405060708090A0B0C0D0E0F', 0, 0, 0, 1, 'api');"
        "insert into session values ('01020304', 'Mars', '000013', "
        "'000102030405060708090A0B0C0D0E0F', '000102030405060708090A0B0C0D0E0F', 0, 0, 0, 1, 'api');"
        "insert into session values ('01020305', 'AS_923_925', '000013', "
        "'000102030405060708090A0B0C0D0E0F', '000102030405060708090A0B0C0D0E0F', -1, 0, 0, 1, 'api');");
  }
  SessionStore store(path);
  ::testing::internal::CaptureStdout();
  auto loaded = store.loadSessions();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(toHex(loaded[0]->devAddr), kAbpDevAddr);
  EXPECT_NE(log.find("stored session devAddr=0102030G skipped: Invalid hex char"), std::string::npos) << log;
  EXPECT_NE(log.find("stored session devAddr=01020304 skipped: Invalid enum value: Mars"), std::string::npos) << log;
  EXPECT_NE(log.find("stored session devAddr=01020305 skipped: frame counter out of range: -1"), std::string::npos)
      << log;
  // No key reaches the log.
  EXPECT_EQ(log.find("000102030405060708090A0B0C0D0E0F"), std::string::npos) << log;
}

// Low byte first: i = 258 gives {0x02, 0x01}. Values are distinct for i below 65536.
DevNonce nonceOf(size_t i) { return {static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)}; }

TEST_F(Store, KeepsTheNewestDevNoncesOfEachDevice) {
  SessionStore store(path);
  const Eui app{1, 1, 1, 1, 1, 1, 1, 1}, devA{2, 2, 2, 2, 2, 2, 2, 2}, devB{3, 3, 3, 3, 3, 3, 3, 3};
  const size_t extra = 5;
  store.transaction([&] {
    store.addDevNonce({app, devB, {0xBB, 0xBB}});
    // devA gets kDevNoncesKept + 5 nonces, so its five oldest (nonceOf(0) to nonceOf(4)) must be
    // pruned and nonceOf(extra) becomes its oldest survivor.
    for (size_t i = 0; i < kDevNoncesKept + extra; ++i)
      store.addDevNonce({app, devA, nonceOf(i)});
  });
  auto nonces = store.loadDevNonces();
  // devB's nonce comes first because it was written first. The checks below rely on the load order
  // following the order of writing.
  ASSERT_EQ(nonces.size(), kDevNoncesKept + 1);
  // The other device's one nonce survives the first device's pruning.
  EXPECT_EQ(nonces[0].devEui, devB);
  EXPECT_EQ(nonces[0].devNonce, (DevNonce{0xBB, 0xBB}));
  // The first device keeps its newest, oldest first.
  EXPECT_EQ(nonces[1].devEui, devA);
  EXPECT_EQ(nonces[1].devNonce, nonceOf(extra));
  EXPECT_EQ(nonces.back().devNonce, nonceOf(kDevNoncesKept + extra - 1));
}

}  // namespace
}  // namespace velmarond
