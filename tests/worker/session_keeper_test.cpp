#include "worker/session_keeper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "support/test_support.hpp"
#include "worker/pipeline.hpp"
#include "worker/rx_packet.hpp"
#include "worker/worker_context.hpp"
#include "worker/worker_test_helpers.hpp"

namespace velmarond {
namespace {

using namespace velmarond::testing;

const DevAddr kAbp = parseHexByteArray<4>(kAbpDevAddr);
const DevAddr kOtaa = parseHexByteArray<4>(kOtaaDevAddr);

// A gateway's worker side over one store file: the configured sessions,
// then the stored ones restored under them.
struct Gateway {
  LoraWanSessionManagerRef manager;
  SessionKeeperRef keeper;
  size_t restored = 0;
  std::string restoreLog;  // what restoring the store logged

  Gateway(const std::string& path, Json conf = lorawanConf(), int64_t uplinkSaveMs = 50) {
    ::testing::internal::CaptureStdout();
    manager = newLoraWanSessionManager(conf);
    ::testing::internal::GetCapturedStdout();
    keeper = std::make_shared<SessionKeeper>(manager, uplinkSaveMs);
    ::testing::internal::CaptureStdout();
    restored = keeper->attach(std::make_unique<SessionStore>(path));
    restoreLog = ::testing::internal::GetCapturedStdout();
  }
  LoraWanSessionRef session(const DevAddr& a) const { return manager->getSession(a); }
};

// What the file holds for a DevAddr, read through a connection of its own.
struct Row {
  bool present = false;
  std::optional<uint32_t> fCntUp;
  uint32_t fCntDn = 0;
};
Row stored(const std::string& path, const DevAddr& a) {
  SessionStore reader(path);
  for (const auto& s : reader.loadSessions())
    if (s->devAddr == a) return {true, s->fCntUp, s->fCntDn};
  return {};
}

struct Keeper : ::testing::Test {
  std::string path = makeTempDir() + "/sessions.sqlite3";
};

// The stored origin of every row, devAddr -> "abp", "api", "join" or "".
std::map<std::string, std::string> storedOrigins(const std::string& path) {
  SqliteDatabase db(path);
  auto q = db.prepare("select dev_addr, coalesce(origin, '') from session");
  std::map<std::string, std::string> out;
  for (SqliteStatement& row = q->bind(); row.step();) out[row.columnText(0)] = row.columnText(1);
  return out;
}

// The configuration's own sessions without the personalised device.
Json withoutAbp() {
  Json conf = lorawanConf();
  conf.set("abp", Json::array());
  return conf;
}

const DevAddr kAdded = parseHexByteArray<4>("0A0B0C0D");

TEST_F(Keeper, RestoreKeepsStoredCountersOnlyForUnchangedKeys) {
  struct Case {
    const char* name;
    const char* storedNwkSKey;  // of the stored session under the configured DevAddr
    std::optional<uint32_t> expectUp;
    uint32_t expectDn;
  };
  const Case cases[] = {
      {"same keys keep the stored counters", kAbpNwkSKey, 40, 32},
      {"changed keys start afresh", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = makeTempDir() + "/sessions.sqlite3";
    {
      SessionStore store(file);
      auto configured = newLoraWanSession(Region::AS_923_925, kAbp, parseHexByteArray<3>(kAbpNetId),
                                          parseHexByteArray<16>(c.storedNwkSKey), parseHexByteArray<16>(kAbpAppSKey));
      configured->fCntUp = 40;
      auto joined = newLoraWanSession(Region::AS_923_925, kOtaa, {0, 0, 0x13}, AesKey{1}, AesKey{2});
      joined->fCntUp = 7;
      store.transaction([&] {
        store.put(*configured, 32);
        store.put(*joined, 48);
      });
    }
    Gateway gw(file);
    EXPECT_EQ(gw.restored, c.expectUp ? 2u : 1u);
    auto abp = gw.session(kAbp);
    ASSERT_TRUE(abp);
    EXPECT_EQ(toHex(abp->nwkSKey), kAbpNwkSKey);
    EXPECT_EQ(abp->fCntUp, c.expectUp);
    EXPECT_EQ(abp->fCntDn, c.expectDn);
    // A session the configuration does not name comes back as it was.
    auto otaa = gw.session(kOtaa);
    ASSERT_TRUE(otaa);
    EXPECT_EQ(otaa->appSKey, (AesKey{2}));
    EXPECT_EQ(otaa->fCntUp, 7u);
    EXPECT_EQ(otaa->fCntDn, 48u);
    // The file now holds the configured session as it runs.
    Row row = stored(file, kAbp);
    EXPECT_EQ(row.fCntUp, c.expectUp);
    EXPECT_EQ(row.fCntDn, c.expectDn);
  }
}

TEST_F(Keeper, DownlinkCountersAreReservedInBlocksBeforeUse) {
  uint32_t lastUsed = 0;
  std::set<uint32_t> limitsSeen;
  {
    Gateway gw(path);
    auto s = gw.session(kAbp);
    for (int i = 0; i < 40; ++i) {
      gw.keeper->reserveDownlink(s);
      // Whatever happens from here on, the file already covers this counter.
      Row row = stored(path, kAbp);
      ASSERT_GT(row.fCntDn, s->fCntDn) << "downlink " << i;
      limitsSeen.insert(row.fCntDn);
      lastUsed = s->fCntDn;
      incFCntDn(*s);
    }
  }
  // One write per block of 16, not one per downlink.
  EXPECT_EQ(limitsSeen, (std::set<uint32_t>{16, 32, 48}));
  // A restart (no clean stop) begins above every counter used.
  Gateway again(path);
  EXPECT_GT(again.session(kAbp)->fCntDn, lastUsed);
}

TEST_F(Keeper, UplinkCountersAreGatheredAndWrittenOncePerInterval) {
  Gateway gw(path);
  auto s = gw.session(kAbp);
  for (uint32_t fCnt = 1; fCnt <= 5; ++fCnt) {
    s->fCntUp = fCnt;
    gw.keeper->uplinkCounted(s);
  }
  // Not written frame by frame...
  EXPECT_EQ(stored(path, kAbp).fCntUp, std::nullopt);
  // ...but within the interval, with the latest value.
  EXPECT_TRUE(runLoopUntil([&] { return stored(path, kAbp).fCntUp == 5; }));
}

TEST_F(Keeper, PendingUplinkOfAReplacedOrDeletedSessionIsNotWritten) {
  Gateway gw(path);
  auto old = gw.session(kAbp);
  old->fCntUp = 99;
  gw.keeper->uplinkCounted(old);
  auto fresh = abpSession();
  gw.keeper->sessionMade(fresh);
  gw.manager->sessions[kAbp] = fresh;

  auto joined = newLoraWanSession(Region::AS_923_925, kOtaa, {0, 0, 0x13}, AesKey{1}, AesKey{2});
  gw.keeper->sessionMade(joined);
  gw.manager->sessions[kOtaa] = joined;
  joined->fCntUp = 3;
  gw.keeper->uplinkCounted(joined);
  gw.keeper->sessionDeleted(kOtaa);
  gw.manager->delSession(kOtaa);

  // A later uplink of another session marks when the first interval has passed.
  fresh->fCntUp = 1;
  gw.keeper->uplinkCounted(fresh);
  ASSERT_TRUE(runLoopUntil([&] { return stored(path, kAbp).fCntUp == 1; }));
  EXPECT_FALSE(stored(path, kOtaa).present);
}

TEST_F(Keeper, FlushWritesEveryCounterAtOnceAndKeepsReservations) {
  Gateway gw(path, lorawanConf(), 3'600'000);
  auto s = gw.session(kAbp);
  gw.keeper->reserveDownlink(s);
  incFCntDn(*s);
  s->fCntUp = 12;
  gw.keeper->uplinkCounted(s);
  gw.keeper->flush();
  Row row = stored(path, kAbp);
  EXPECT_EQ(row.fCntUp, 12u);
  EXPECT_EQ(row.fCntDn, kDownlinkReserveBlock);
}

TEST_F(Keeper, AcceptedJoinIsStoredWithItsDevNonceBeforeTheAnswer) {
  Proxies px;
  ::testing::internal::CaptureStdout();
  auto ctx = newWorkerContext(px.worker, workerConf(Json::object({{"gateway_ID", kGatewayId}})));
  ::testing::internal::GetCapturedStdout();
  ctx->keeper = std::make_shared<SessionKeeper>(ctx->sessionManager);
  ::testing::internal::CaptureStdout();
  ctx->keeper->attach(std::make_unique<SessionStore>(path));
  ::testing::internal::GetCapturedStdout();
  RxPacket pkt = toRxPacket(*ctx, record(joinRequestFrame(0x0A0B)));
  ASSERT_EQ(ctx->accept(pkt.joinRequest()).outcome, JoinOutcome::ACCEPTED);
  Row row = stored(path, kOtaa);
  EXPECT_TRUE(row.present);
  EXPECT_EQ(row.fCntUp, std::nullopt);
  SessionStore reader(path);
  auto nonces = reader.loadDevNonces();
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(toHex(nonces[0].devEui), kOtaaDevEui);
  EXPECT_EQ(toHex(nonces[0].appEui), kOtaaAppEui);
  EXPECT_EQ(nonces[0].devNonce, (DevNonce{0x0B, 0x0A}));
  EXPECT_EQ(reader.loadSessions().size(), 2u);
  // After a restart the same join request is a replay.
  Gateway again(path);
  EXPECT_EQ(again.manager->accept(pkt.joinRequest()).outcome, JoinOutcome::DEV_NONCE_REUSED);
  EXPECT_TRUE(again.session(kOtaa));
}

// Makes every write of the store at path fail, as a full card does, or
// lets them through again.
void failWrites(const std::string& path, bool fail) {
  SqliteDatabase db(path);
  for (const char* table : {"session", "dev_nonce"}) {
    for (const char* op : {"insert", "update"}) {
      const std::string name = std::string("full_") + table + "_" + op;
      db.exec(fail ? ("create trigger " + name + " before " + op + " on " + table +
                      " begin select raise(fail, 'database or disk is full'); end")
                         .c_str()
                   : ("drop trigger " + name).c_str());
    }
  }
}

// A join whose session the store cannot take is not answered and leaves
// the device's session as it was; its DevNonce is written once the store
// takes writes again, so the recorded request stays a replay after a
// restart.
TEST_F(Keeper, AJoinTheStoreCannotTakeIsNotAnsweredNorReplayableAfterARestart) {
  Proxies px;
  ::testing::internal::CaptureStdout();
  auto ctx = newWorkerContext(px.worker, workerConf(Json::object({{"gateway_ID", kGatewayId}})));
  ::testing::internal::GetCapturedStdout();
  ctx->keeper = std::make_shared<SessionKeeper>(ctx->sessionManager, 50);
  ::testing::internal::CaptureStdout();
  ctx->keeper->attach(std::make_unique<SessionStore>(path));
  ::testing::internal::GetCapturedStdout();
  std::vector<int64_t> waits;
  ctx->sleep = [&waits](int64_t ms) {
    waits.push_back(ms);
    return Future<void>();
  };
  ASSERT_EQ(ctx->accept(toRxPacket(*ctx, record(joinRequestFrame(1))).joinRequest()).outcome,
            JoinOutcome::ACCEPTED);
  const LoraWanSessionRef earlier = ctx->getSession(kOtaa);

  failWrites(path, true);
  const Bytes jr = joinRequestFrame(2);
  ::testing::internal::CaptureStdout();
  Future<Json> handled = processRxPacket(ctx, toRxPacket(*ctx, record(jr)));
  ASSERT_TRUE(runLoopUntil([&] { return handled.finished(); }));
  const std::vector<std::string> lines = untimed(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("recv " + toHex(jr) + " ver=0 type=JOIN_REQUEST")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" not answered: cannot store the session: database or disk is full")) << lines[0];
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(px.loraSends.empty());
  EXPECT_EQ(ctx->getSession(kOtaa), earlier);
  EXPECT_EQ(ctx->accept(parseJoinRequest(jr)).outcome, JoinOutcome::DEV_NONCE_REUSED);

  // Room again: the next save round writes the DevNonce.
  failWrites(path, false);
  auto storedNonces = [&] {
    std::set<uint16_t> out;
    SessionStore reader(path);
    for (const StoredDevNonce& n : reader.loadDevNonces()) out.insert(uint16_t(n.devNonce[0] | n.devNonce[1] << 8));
    return out;
  };
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(runLoopUntil([&] { return storedNonces().contains(2); }));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(stored(path, kOtaa).present, true);

  Gateway again(path);
  EXPECT_EQ(again.manager->accept(parseJoinRequest(jr)).outcome, JoinOutcome::DEV_NONCE_REUSED);
  ASSERT_TRUE(again.session(kOtaa));
  EXPECT_EQ(again.session(kOtaa)->nwkSKey, earlier->nwkSKey);
}

TEST_F(Keeper, WithoutItsStoreTheGatewayGoesOnAndCatchesUpWhenItOpens) {
  {
    // What an earlier run left: the configured session further on.
    SessionStore store(path);
    auto earlier = abpSession();
    earlier->fCntUp = 50;
    store.transaction([&] { store.put(*earlier, 64); });
  }
  const std::string missing = makeTempDir() + "/gone/sessions.sqlite3";
  ::testing::internal::CaptureStdout();
  auto manager = newLoraWanSessionManager(lorawanConf());
  auto keeper = SessionKeeper::open(missing, manager);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("session store unavailable: cannot open " + missing), std::string::npos) << log;
  EXPECT_FALSE(keeper->attached());

  // Uplinks are taken in memory; what needs the store fails.
  auto abp = manager->getSession(kAbp);
  abp->fCntUp = 70;
  keeper->uplinkCounted(abp);
  EXPECT_THROW(keeper->reserveDownlink(abp), SqliteError);
  EXPECT_THROW(keeper->sessionMade(newLoraWanSession(Region::AS_923_925, kOtaa, {}, {}, {})), SqliteError);
  EXPECT_THROW(keeper->sessionDeleted(kAbp), SqliteError);
  EXPECT_THROW(keeper->flush(), SqliteError);
  manager->devNonces[parseHexByteArray<8>(kOtaaDevEui)].add({7, 7});

  // Once it opens: the higher counter of each kind, both ways.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(keeper->attach(std::make_unique<SessionStore>(path)), 1u);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(abp->fCntUp, 70u);
  EXPECT_EQ(abp->fCntDn, 64u);
  Row row = stored(path, kAbp);
  EXPECT_EQ(row.fCntUp, 70u);
  EXPECT_EQ(row.fCntDn, 64u);
  SessionStore reader(path);
  auto nonces = reader.loadDevNonces();
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(nonces[0].devNonce, (DevNonce{7, 7}));
}

TEST_F(Keeper, ASessionTakenOutOfTheConfigurationIsDroppedAddedAndJoinedOnesStay) {
  {
    Gateway gw(path);
    gw.keeper->sessionMade(newLoraWanSession(Region::AS_923_925, kAdded, {}, AesKey{3}, AesKey{4}));
    gw.keeper->joined(newLoraWanSession(Region::AS_923_925, kOtaa, {}, AesKey{5}, AppNonce{}, DevNonce{}),
                      {parseHexByteArray<8>(kOtaaAppEui), parseHexByteArray<8>(kOtaaDevEui), {1, 2}});
  }
  EXPECT_EQ(storedOrigins(path), (std::map<std::string, std::string>{
                                     {kAbpDevAddr, "abp"}, {"0A0B0C0D", "api"}, {kOtaaDevAddr, "join"}}));
  {
    Gateway gw(path, withoutAbp());
    EXPECT_EQ(gw.restored, 2u);
    EXPECT_EQ(gw.restoreLog, std::string("stored session devAddr=") + kAbpDevAddr +
                                 " dropped: no longer in the configuration\nINFO: 2 stored sessions restored\n");
    EXPECT_FALSE(gw.session(kAbp));
    EXPECT_TRUE(gw.session(kAdded));
    EXPECT_TRUE(gw.session(kOtaa));
  }
  EXPECT_FALSE(stored(path, kAbp).present);
  // Said once: the next start finds nothing more to drop.
  Gateway again(path, withoutAbp());
  EXPECT_EQ(again.restoreLog, "INFO: 2 stored sessions restored\n");
}

TEST_F(Keeper, AStoreWrittenBeforeOriginsWereKeptLosesNoSession) {
  {
    // The table as an older release made it, with a row of each kind.
    SqliteDatabase db(path);
    db.exec(
        "create table session (dev_addr text primary key, region text not null, net_id text not null,"
        " nwk_s_key text not null, app_s_key text not null, fcnt_up integer, fcnt_dn integer not null,"
        " dl_settings integer not null, rx_delay integer not null);");
    auto put = db.prepare("insert into session values (?, 'AS_923_925', '000013', ?, ?, 9, 48, 0, 1)");
    put->bind(kAbpDevAddr, kAbpNwkSKey, kAbpAppSKey).run();
    put->bind(kOtaaDevAddr, "0102030405060708090A0B0C0D0E0F10", kAbpAppSKey).run();
    put->bind("0A0B0C0D", "1102030405060708090A0B0C0D0E0F10", kAbpAppSKey).run();
  }
  {
    Gateway gw(path);
    EXPECT_EQ(gw.restored, 3u);
    EXPECT_EQ(gw.session(kAbp)->fCntDn, 48u);
    EXPECT_EQ(gw.session(kOtaa)->fCntUp, 9u);
    EXPECT_TRUE(gw.session(kAdded));
  }
  // The configured session's keys make it the configuration's; the OTAA
  // device's DevAddr a join's; the rest the API's.
  EXPECT_EQ(storedOrigins(path), (std::map<std::string, std::string>{
                                     {kAbpDevAddr, "abp"}, {"0A0B0C0D", "api"}, {kOtaaDevAddr, "join"}}));
  // An unrecorded row the configuration no longer names is kept, not dropped.
  {
    SqliteDatabase db(path);
    db.exec("update session set origin = null");
  }
  Gateway gw(path, withoutAbp());
  EXPECT_EQ(gw.restored, 3u);
  EXPECT_TRUE(gw.session(kAbp));
  EXPECT_EQ(storedOrigins(path).at(kAbpDevAddr), "api");
}

namespace wal {

// Bytes this process has handed to write(2) and the like so far.
int64_t bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace wal

// An hour of traffic: one save round per interval (720 rounds of 5 s), each
// with every session's uplink counter moved, as under a steady stream of
// frames. The write-ahead log keeps its bound after every round, and each
// round writes about one page of the file whatever else the store holds.
TEST_F(Keeper, AnHourOfUplinksKeepsTheLogWithinItsBoundAndWritesLittle) {
  Gateway gw(path, lorawanConf(), 0);
  // Sessions that stay quiet beside the busy one: they are never rewritten.
  for (uint32_t i = 0; i < 50; ++i) {
    auto quiet = newLoraWanSession(Region::AS_923_925, {0x10, 0, 0, static_cast<uint8_t>(i)}, {0, 0, 0x13},
                                   AesKey{1}, AesKey{2});
    gw.keeper->sessionMade(quiet);
    gw.manager->sessions[quiet->devAddr] = quiet;
  }
  auto busy = gw.session(kAbp);
  SqliteDatabase reader(path);
  auto storedUp = reader.prepare("select fcnt_up from session where dev_addr = ?");
  auto upOnFile = [&] {
    SqliteStatement& q = storedUp->bind(std::string(kAbpDevAddr));
    const int64_t v = q.step() ? q.columnInt(0) : -1;
    while (q.step()) {
    }
    return v;
  };
  const std::string walPath = path + "-wal";
  constexpr int kRounds = 720;
  int64_t largestWal = 0;
  // Rounds after which the log was smaller than after the one before: it
  // was emptied.
  int emptied = 0;
  int64_t lastWal = wal::fileSize(walPath);
  const int64_t before = wal::bytesWritten();
  for (int round = 1; round <= kRounds; ++round) {
    busy->fCntUp = static_cast<uint32_t>(round);
    gw.keeper->uplinkCounted(busy);
    ASSERT_TRUE(runLoopUntil([&] { return upOnFile() == round; })) << "round " << round;
    const int64_t walSize = wal::fileSize(walPath);
    largestWal = std::max(largestWal, walSize);
    if (walSize < lastWal) ++emptied;
    lastWal = walSize;
  }
  const int64_t perRound = (wal::bytesWritten() - before) / kRounds;
  std::printf("written per save round: %lld bytes (%.1f MB a day at one round per 5 s); largest log %lld bytes\n",
              static_cast<long long>(perRound), static_cast<double>(perRound) * 17280 / 1e6,
              static_cast<long long>(largestWal));
  EXPECT_LE(largestWal, kWalSizeLimitBytes);
  // The hour's rounds wrote more than the bound to the log, and the log
  // was emptied only once it came near the bound, not after every round
  // (which would write every page to the file as well).
  EXPECT_GE(emptied, 1);
  EXPECT_GT(largestWal, kWalSizeLimitBytes / 2);
  // One page of 4 KiB and its frame header, with room for the checkpoints'
  // share; the whole row and its key's index page would be twice that.
  EXPECT_LE(perRound, 6000);
}


TEST_F(Keeper, OnlySessionsWhoseCountersMovedAreWritten) {
  // A write of the store, its log or its file, is at least one page.
  constexpr int64_t kPage = 4096;
  Gateway gw(path, lorawanConf(), 3'600'000);
  auto s = gw.session(kAbp);
  gw.keeper->flush();
  // Nothing moved since: neither a save round nor a stop writes a page.
  int64_t before = wal::bytesWritten();
  gw.keeper->uplinkCounted(s);
  gw.keeper->flush();
  EXPECT_LT(wal::bytesWritten() - before, kPage);
  // A downlink counter within its reserved block needs no write either.
  gw.keeper->reserveDownlink(s);
  incFCntDn(*s);
  gw.keeper->flush();
  before = wal::bytesWritten();
  gw.keeper->reserveDownlink(s);
  incFCntDn(*s);
  gw.keeper->flush();
  EXPECT_LT(wal::bytesWritten() - before, kPage);
  s->fCntUp = 7;
  gw.keeper->flush();
  EXPECT_GE(wal::bytesWritten() - before, kPage);
  EXPECT_EQ(stored(path, kAbp).fCntUp, 7u);
}

}  // namespace
}  // namespace velmarond
