/*
 * Keeps sessions and join DevNonces in a SQLite file as hex text. The constructor bounds the
 * write-ahead log, folds in any leftover log, creates or upgrades the schema and prepares each
 * statement once for reuse. loadSessions and loadDevNonces read rows back, logging and skipping
 * any that fail to parse. put writes a whole row, while putCounters updates only the counters and
 * falls back to put when no row matched. keepLogWithinBound runs after each transaction and
 * checkpoints only once the log file has passed kWalSizeLimitBytes.
 */
#include "worker/session_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "log.hpp"

namespace velmarond {

namespace {

// Identifiers and keys are kept as the hex text the configuration uses, so
// that an operator can read the file with the sqlite3 shell.
const char* const kSchema =
    "create table if not exists session (\n"
    "  dev_addr    text    primary key,\n"
    "  region      text    not null,\n"
    "  net_id      text    not null,\n"
    "  nwk_s_key   text    not null,\n"
    "  app_s_key   text    not null,\n"
    "  fcnt_up     integer,\n"
    "  fcnt_dn     integer not null,\n"
    "  dl_settings integer not null,\n"
    "  rx_delay    integer not null,\n"
    "  origin      text\n"
    ");\n"
    "create table if not exists dev_nonce (\n"
    "  id        integer primary key autoincrement,\n"
    "  app_eui   text    not null,\n"
    "  dev_eui   text    not null,\n"
    "  dev_nonce text    not null\n"
    ");\n"
    "create index if not exists dev_nonce_device on dev_nonce(app_eui, dev_eui, id);\n";

// The origins as stored; a row without one (a store written before they
// were kept) reads as UNRECORDED.
const char* originText(SessionOrigin o) {
  // UNRECORDED yields nullptr, which put stores as NULL; originOf never compares against it
  // because it only loops over the three recorded origins.
  switch (o) {
    case SessionOrigin::CONFIGURATION: return "abp";
    case SessionOrigin::JOIN: return "join";
    case SessionOrigin::API: return "api";
    case SessionOrigin::UNRECORDED: break;
  }
  return nullptr;
}

// NULL and any unrecognised text both read as UNRECORDED, so an unknown value is later classified
// by the keeper just like a row from an older store.
SessionOrigin originOf(const SqliteStatement& stmt, int column) {
  if (stmt.columnIsNull(column)) return SessionOrigin::UNRECORDED;
  const std::string text = stmt.columnText(column);
  for (SessionOrigin o : {SessionOrigin::CONFIGURATION, SessionOrigin::JOIN, SessionOrigin::API})
    if (text == originText(o)) return o;
  return SessionOrigin::UNRECORDED;
}

template <size_t N>
std::array<uint8_t, N> hexColumn(const SqliteStatement& stmt, int column) {
  return parseHexByteArray<N>(stmt.columnText(column));
}

// A stored value outside the uint32 range fails instead of wrapping: -1 would otherwise become
// 4294967295. In loadSessions, such a failure drops that row.
uint32_t counterColumn(const SqliteStatement& stmt, int column) {
  int64_t v = stmt.columnInt(column);
  if (v < 0 || v > int64_t{UINT32_MAX}) throw RangeError("frame counter out of range: " + std::to_string(v));
  return static_cast<uint32_t>(v);
}

}  // namespace

SessionStore::SessionStore(const std::string& path) : walPath_(path + "-wal"), db_(path) {
  db_.exec(("pragma journal_size_limit = " + std::to_string(kWalSizeLimitBytes)).c_str());
  // A log left by a process that ended without closing the store is folded
  // into the file and emptied before it can grow further.
  checkpoint();
  db_.exec(kSchema);
  // A store from before origins were kept gains the column; its rows are
  // left without one until the keeper has classified them.
  bool hasOrigin = false;
  auto columns = db_.prepare("select name from pragma_table_info('session')");
  // Every column name is scanned; once "origin" has been seen, hasOrigin stays true.
  for (SqliteStatement& q = columns->bind(); q.step();) hasOrigin = hasOrigin || q.columnText(0) == "origin";
  // "create table if not exists" leaves an existing older table as it is, so only such a store
  // needs the column added here.
  if (!hasOrigin) db_.exec("alter table session add column origin text");
  selectSessions_ = db_.prepare(
      "select dev_addr, region, net_id, nwk_s_key, app_s_key, fcnt_up, fcnt_dn, dl_settings, rx_delay, origin "
      "from session");
  putSession_ = db_.prepare(
      "insert or replace into session "
      "(dev_addr, region, net_id, nwk_s_key, app_s_key, fcnt_up, fcnt_dn, dl_settings, rx_delay, origin) "
      "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  putCounters_ = db_.prepare("update session set fcnt_up = ?, fcnt_dn = ? where dev_addr = ?");
  deleteSession_ = db_.prepare("delete from session where dev_addr = ?");
  selectNonces_ = db_.prepare("select app_eui, dev_eui, dev_nonce from dev_nonce order by id");
  insertNonce_ = db_.prepare("insert into dev_nonce (app_eui, dev_eui, dev_nonce) values (?, ?, ?)");
  // ?3 keeps the newest rows by id. With kDevNoncesKept = 1024, inserting a device's 1025th nonce
  // deletes its oldest one, and other devices' rows are untouched.
  pruneNonces_ = db_.prepare(
      "delete from dev_nonce where app_eui = ?1 and dev_eui = ?2 and id not in "
      "(select id from dev_nonce where app_eui = ?1 and dev_eui = ?2 order by id desc limit ?3)");
}

std::vector<LoraWanSessionRef> SessionStore::loadSessions() {
  std::vector<LoraWanSessionRef> out;
  SqliteStatement& q = selectSessions_->bind();
  while (q.step()) {
    const std::string devAddrText = q.columnText(0);
    // Each row has its own try, so one unreadable row does not stop the rows after it from
    // loading.
    try {
      auto s = std::make_shared<LoraWanSession>();
      s->devAddr = parseHexByteArray<4>(devAddrText);
      s->region = parseRegion(q.columnText(1));
      s->netId = hexColumn<3>(q, 2);
      s->nwkSKey = hexColumn<16>(q, 3);
      s->appSKey = hexColumn<16>(q, 4);
      // A NULL uplink counter (no uplink stored yet) leaves the session's fCntUp as LoraWanSession
      // initialises it.
      if (!q.columnIsNull(5)) s->fCntUp = counterColumn(q, 5);
      s->fCntDn = counterColumn(q, 6);
      s->dlSettings = static_cast<uint8_t>(q.columnInt(7));
      s->rxDelay = static_cast<uint8_t>(q.columnInt(8));
      s->origin = originOf(q, 9);
      out.push_back(std::move(s));
    } catch (const CatchableError& e) {
      logLine("stored session devAddr=" + devAddrText + " skipped: " + e.what());
    }
  }
  return out;
}

std::vector<StoredDevNonce> SessionStore::loadDevNonces() {
  std::vector<StoredDevNonce> out;
  SqliteStatement& q = selectNonces_->bind();
  while (q.step()) {
    try {
      out.push_back({hexColumn<8>(q, 0), hexColumn<8>(q, 1), hexColumn<2>(q, 2)});
    } catch (const CatchableError& e) {
      logLine("stored DevNonce skipped: " + std::string(e.what()));
    }
  }
  return out;
}

void SessionStore::put(const LoraWanSession& s, uint32_t fCntDnLimit) {
  putSession_
      ->bind(toHex(s.devAddr), toString(s.region), toHex(s.netId), toHex(s.nwkSKey), toHex(s.appSKey),
             s.fCntUp, fCntDnLimit, s.dlSettings, s.rxDelay,
             s.origin == SessionOrigin::UNRECORDED ? std::nullopt : std::optional<std::string>(originText(s.origin)))
      .run();
}

void SessionStore::putCounters(const LoraWanSession& s, uint32_t fCntDnLimit) {
  putCounters_->bind(s.fCntUp, fCntDnLimit, toHex(s.devAddr)).run();
  // sqlite3_changes reports the rows changed by the update just run. Zero means this DevAddr has
  // no row, for example after remove, so the whole row is written instead.
  if (sqlite3_changes(db_.handle()) == 0) put(s, fCntDnLimit);
}

void SessionStore::checkpoint() {
  try {
    db_.checkpoint();
  } catch (const SqliteError& e) {
    logLine("cannot empty the session store's log: " + std::string(e.what()));
  }
}

void SessionStore::keepLogWithinBound() {
  // SQLite's own checkpoint comes only at 1,000 pages (4 MB), and the log
  // keeps its size after one; past the bound it is folded in and emptied.
  struct stat st {};
  // When stat fails (no log file exists) or the log is still within the bound, nothing is done and
  // no checkpoint is tried.
  if (::stat(walPath_.c_str(), &st) != 0 || st.st_size <= kWalSizeLimitBytes) return;
  checkpoint();
}

void SessionStore::remove(const DevAddr& devAddr) { deleteSession_->bind(toHex(devAddr)).run(); }

void SessionStore::addDevNonce(const StoredDevNonce& n) {
  const std::string appEui = toHex(n.appEui), devEui = toHex(n.devEui);
  insertNonce_->bind(appEui, devEui, toHex(n.devNonce)).run();
  // The prune runs after the insert, so the nonce just added counts toward the device's kept
  // newest nonces and is never the one removed.
  pruneNonces_->bind(appEui, devEui, static_cast<int64_t>(kDevNoncesKept)).run();
}

}  // namespace velmarond
