#include "host/gateway/store/Store.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "frame/Format.h"
#include "frame/Stats.h"
#include "host/runner/Wire.h"

namespace qz::gateway {

namespace {

// Handed to the client in one round at most, so that one round never holds
// the store's thread for long.
constexpr std::size_t kRound = 4096;

// The file's device and inode: a store deleted or replaced under the
// gateway shows as another (or none).
std::pair<std::uint64_t, std::uint64_t> FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::int64_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The room kept beside the store (`<store>.reserve`) for erasing on a full
// disk.
constexpr const char* kReserve = ".reserve";
constexpr std::int64_t kReserveBytes = 64 * 1024;

// A receipt names a row of one opening of the store: the opening in the top
// 16 bits, so that a receipt of a file given up never erases a row of its
// successor.
constexpr unsigned kOpeningShift = 48;
constexpr std::uint64_t kRowMask = (std::uint64_t{1} << kOpeningShift) - 1;

}  // namespace

Store::Store(StoreSpec spec, ForwardSink& client, Log& log)
    : spec_(std::move(spec)), client_(client), log_(log) {
  if (open()) {
    durable_ = true;
    if (inFile_ > 0) {
      log_.line(fmt::format("store {}: {} messages kept from an earlier run, published first",
                            spec_.path, inFile_));
    }
    if (sparkplugRows_ > 0) {
      log_.line(fmt::format(
          "store {}: {} records kept from an earlier run for Sparkplug B, sent as historical "
          "data once its session is up",
          spec_.path, sparkplugRows_));
    }
  }
  client_.onDelivered([this](std::uint64_t receipt) {
    const std::lock_guard lock(mutex_);
    delivered_.push_back(receipt);
  });
}

Store::~Store() {
  finish();
}

void Store::finish() {
  stop();
  client_.onDelivered({});
  // What the broker acknowledged while the client stopped.
  std::vector<Pending> none;
  std::vector<std::uint64_t> delivered;
  {
    const std::lock_guard lock(mutex_);
    delivered.swap(delivered_);
  }
  toErase_.insert(toErase_.end(), delivered.begin(), delivered.end());
  if (db_ != nullptr && (!toErase_.empty() || !sparkplugSent_.empty())) eraseDelivered();
  // The log folded into the file and cut to nothing: the store is one file
  // between runs.
  if (db_ != nullptr) (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (db_ != nullptr && inFile_ > 0) {
    log_.line(
        fmt::format("store {}: {} data messages kept for the next start", spec_.path, inFile_));
  }
  if (db_ != nullptr && sparkplugRows_ > 0) {
    log_.line(fmt::format("store {}: {} records for Sparkplug B kept for the next start",
                          spec_.path, sparkplugRows_));
  }
  close();
}

std::string Store::error() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
}

bool Store::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void Store::close() {
  for (sqlite3_stmt** s :
       {&insert_, &erase_, &upsertSeq_, &select_, &keepInsert_, &keepErase_, &keepSelect_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

std::string Store::moveAside() {
  std::string aside = fmt::format("{}.corrupt-{}", spec_.path, IsoTime(SystemClock().wallMs()));
  std::error_code ec;
  std::filesystem::rename(spec_.path, aside, ec);
  if (ec) return {};
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    if (std::filesystem::exists(spec_.path + suffix, ignored)) {
      std::filesystem::rename(spec_.path + suffix, aside + suffix, ignored);
    }
  }
  return aside;
}

bool Store::open() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int rc = sqlite3_open_v2(spec_.path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    int failed = rc;
    std::string why;
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db_, 1000);
      // A new store gives freed pages back to the disk: asked before the
      // file's first page is written (setting the journal mode writes it).
      (void)exec("PRAGMA auto_vacuum=INCREMENTAL");
      // WAL: a commit appends to the log, readers never wait; FULL: every
      // commit reaches the disk before a record of it is handed over.
      sqlite3_stmt* mode = nullptr;
      failed = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &mode, nullptr);
      if (failed == SQLITE_OK) {
        failed = sqlite3_step(mode);
        if (failed == SQLITE_ROW) {
          const auto* m = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
          failed = m != nullptr && std::string_view(m) == "wal" ? SQLITE_OK : SQLITE_ERROR;
        }
      }
      if (failed != SQLITE_OK) why = error();
      sqlite3_finalize(mode);
      // The write-ahead log is bounded with the file: checkpointed once it
      // holds a quarter of the limit, and cut back to that after each
      // checkpoint.
      const std::int64_t walBytes = std::max<std::int64_t>(spec_.limitMb * 1024 * 1024 / 4, 65536);
      const std::string bounds =
          fmt::format("PRAGMA journal_size_limit={}; PRAGMA wal_autocheckpoint={}", walBytes,
                      std::max<std::int64_t>(walBytes / 4096, 16));
      if (failed == SQLITE_OK && !exec(bounds.c_str())) {
        failed = sqlite3_errcode(db_);
        why = error();
      }
      // AUTOINCREMENT: an id is never given twice, also once the queue has
      // emptied, so that ids keep the order of arrival.
      if (failed == SQLITE_OK &&
          !(exec("PRAGMA synchronous=FULL") &&
            exec("CREATE TABLE IF NOT EXISTS queue(id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "topic TEXT NOT NULL, "
                 "payload BLOB NOT NULL)") &&
            exec("CREATE TABLE IF NOT EXISTS seqs(device TEXT PRIMARY KEY, seq INTEGER NOT "
                 "NULL)") &&
            exec("CREATE TABLE IF NOT EXISTS sparkplug(id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "device TEXT NOT NULL, record BLOB NOT NULL)"))) {
        failed = sqlite3_errcode(db_);
        why = error();
      }
      if (failed == SQLITE_OK) {
        // Damage inside a file with a sound header shows here.
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW) {
          const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
          if (verdict == nullptr || std::string_view(verdict) != "ok") {
            failed = SQLITE_CORRUPT;
            why = verdict != nullptr ? verdict : "quick check failed";
          }
        } else {
          failed = sqlite3_errcode(db_);
          why = error();
        }
        sqlite3_finalize(check);
      }
    } else {
      why = error();
    }
    if (failed == SQLITE_OK) break;
    const int primary = failed & 0xff;
    close();
    if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && attempt == 0) {
      const std::string aside = moveAside();
      if (aside.empty()) {
        fallBack(
            fmt::format("store {} is damaged ({}) and cannot be moved aside", spec_.path, why));
        return false;
      }
      log_.line(fmt::format("store {} is damaged ({}): moved aside to {}, a new store started",
                            spec_.path, why, aside));
      continue;
    }
    fallBack(fmt::format("store {} cannot be opened: {}", spec_.path, why));
    return false;
  }
  const auto prepare = [&](const char* sql, sqlite3_stmt** statement) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) ==
           SQLITE_OK;
  };
  if (!prepare("INSERT INTO queue(topic, payload) VALUES(?, ?)", &insert_) ||
      !prepare("DELETE FROM queue WHERE id = ?", &erase_) ||
      !prepare("INSERT INTO seqs(device, seq) VALUES(?, ?) ON CONFLICT(device) DO UPDATE SET "
               "seq = excluded.seq WHERE excluded.seq > seq",
               &upsertSeq_) ||
      !prepare("SELECT id, topic, payload FROM queue WHERE id >= ? AND id <= ? ORDER BY id "
               "LIMIT ?",
               &select_) ||
      !prepare("INSERT INTO sparkplug(device, record) VALUES(?, ?)", &keepInsert_) ||
      !prepare("DELETE FROM sparkplug WHERE id = ?", &keepErase_) ||
      !prepare("SELECT id, device, record FROM sparkplug WHERE id > ? ORDER BY id", &keepSelect_)) {
    const std::string why = error();
    close();
    fallBack(fmt::format("store {} cannot be used: {}", spec_.path, why));
    return false;
  }
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT device, seq FROM seqs", -1, &q, nullptr) == SQLITE_OK) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      const auto* device = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      if (device != nullptr) {
        lastSeqs_[device] = static_cast<std::uint64_t>(sqlite3_column_int64(q, 1));
      }
    }
  }
  sqlite3_finalize(q);
  if (sqlite3_prepare_v2(db_, "SELECT min(id), max(id), count(*) FROM queue", -1, &q, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    nextHistorical_ = sqlite3_column_int64(q, 0);
    historicalUpTo_ = sqlite3_column_int64(q, 1);
    inFile_ = static_cast<std::uint64_t>(sqlite3_column_int64(q, 2));
  }
  sqlite3_finalize(q);
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sparkplug", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    const std::lock_guard lock(mutex_);
    sparkplugRows_ = static_cast<std::uint64_t>(sqlite3_column_int64(q, 0));
  }
  sqlite3_finalize(q);
  nextLive_ = historicalUpTo_ + 1;
  lastCommitted_ = historicalUpTo_;
  identity_ = FileIdentity(spec_.path);
  // Room kept beside the store: on a full disk it is given up so that what
  // the broker acknowledged can still be erased (never published again).
  if (FileBytes(spec_.path + kReserve) < kReserveBytes) {
    std::ofstream reserve(spec_.path + kReserve, std::ios::binary | std::ios::trunc);
    const std::string block(4096, '\0');
    for (std::int64_t n = 0; reserve && n < kReserveBytes; n += 4096) reserve << block;
  }
  return true;
}

void Store::fallBack(const std::string& why) {
  log_.line(why +
            "; data messages are held in memory from now on (queue_limit), lost if the "
            "gateway ends before the broker takes them");
}

bool Store::eraseDelivered() {
  std::vector<Pending> none;
  (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
  bool erased = commit(none, toErase_);
  if (!erased && (failure_ & 0xff) == SQLITE_FULL) {
    // The room kept beside the store for this: given up, the erasing tried
    // again.
    std::error_code ec;
    if (std::filesystem::remove(spec_.path + kReserve, ec)) erased = commit(none, toErase_);
  }
  if (erased) {
    toErase_.clear();
    (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  return erased;
}

void Store::start() {
  if (db_ == nullptr) return;
  thread_ = std::thread([this] { run(); });
}

void Store::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Store::durable() {
  const std::lock_guard lock(mutex_);
  return durable_;
}

std::uint64_t Store::held() {
  const std::lock_guard lock(mutex_);
  return inFile_;
}

void Store::data(const std::string& topic, std::string payload) {
  {
    const std::lock_guard lock(mutex_);
    if (durable_) {
      pending_.push_back({topic, std::move(payload), {}, 0});
      return;
    }
  }
  client_.data(topic, std::move(payload));
}

void Store::record(const std::string& topic, std::string payload, const std::string& device,
                   std::uint64_t seq) {
  {
    const std::lock_guard lock(mutex_);
    // A line started anew (a reload) continues from here.
    std::uint64_t& last = lastSeqs_[device];
    last = std::max(last, seq);
    if (durable_) {
      pending_.push_back({topic, std::move(payload), device, seq});
      return;
    }
  }
  if (state_ != nullptr) state_->given(device, seq, false);
  client_.data(topic, std::move(payload));
}

void Store::keepForSparkplug(const std::string& device, std::string record) {
  const std::lock_guard lock(mutex_);
  if (durable_) {
    sparkplugPending_.push_back({device, std::move(record)});
    return;
  }
  if (!sparkplugNotKeptSaid_) {
    sparkplugNotKeptSaid_ = true;
    log_.line(fmt::format(
        "store {} cannot be written: records Sparkplug B's session cannot take are not kept "
        "for it from now on (said once)",
        spec_.path));
  }
}

void Store::replayToSparkplug(Replayer replayer, std::size_t perRound) {
  replayer_ = std::move(replayer);
  replayPerRound_ = std::max<std::size_t>(perRound, 1);
}

std::uint64_t Store::heldForSparkplug() {
  const std::lock_guard lock(mutex_);
  return sparkplugRows_;
}

std::uint64_t Store::firstSeq(const std::string& device) {
  const auto last = lastSeq(device);
  return last ? *last + 1 : ClockSeq();
}

std::optional<std::uint64_t> Store::lastSeq(const std::string& device) {
  const std::lock_guard lock(mutex_);
  const auto at = lastSeqs_.find(device);
  if (at == lastSeqs_.end()) return std::nullopt;
  return at->second;
}

void Store::state(const std::string& topic, std::string payload) {
  client_.state(topic, std::move(payload));
}

void Store::transient(const std::string& topic, std::string payload) {
  client_.transient(topic, std::move(payload));
}

bool Store::commit(std::vector<Pending>& batch, std::vector<std::uint64_t>& delivered,
                   const std::vector<ForSparkplug>& sparkplug) {
  if (!exec("BEGIN IMMEDIATE")) {
    failure_ = sqlite3_extended_errcode(db_);
    failureText_ = error();
    return false;
  }
  bool ok = true;
  std::map<std::string_view, std::uint64_t> seqs;
  std::int64_t lastRow = 0;  // of the queue's rows written
  for (const Pending& p : batch) {
    sqlite3_bind_text(insert_, 1, p.topic.data(), static_cast<int>(p.topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, p.payload.data(), static_cast<int>(p.payload.size()),
                      SQLITE_STATIC);
    ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    if (!ok) break;
    lastRow = sqlite3_last_insert_rowid(db_);
    if (!p.device.empty()) {
      std::uint64_t& seq = seqs[p.device];
      seq = std::max(seq, p.seq);
    }
  }
  for (auto it = seqs.begin(); ok && it != seqs.end(); ++it) {
    sqlite3_bind_text(upsertSeq_, 1, it->first.data(), static_cast<int>(it->first.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(upsertSeq_, 2, static_cast<sqlite3_int64>(it->second));
    ok = sqlite3_step(upsertSeq_) == SQLITE_DONE;
    sqlite3_reset(upsertSeq_);
  }
  for (std::size_t i = 0; ok && i < sparkplug.size(); ++i) {
    const ForSparkplug& k = sparkplug[i];
    sqlite3_bind_text(keepInsert_, 1, k.device.data(), static_cast<int>(k.device.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(keepInsert_, 2, k.record.data(), static_cast<int>(k.record.size()),
                      SQLITE_STATIC);
    ok = sqlite3_step(keepInsert_) == SQLITE_DONE;
    sqlite3_reset(keepInsert_);
  }
  std::uint64_t sparkplugErased = 0;
  for (auto it = sparkplugSent_.begin(); ok && it != sparkplugSent_.end(); ++it) {
    sqlite3_bind_int64(keepErase_, 1, *it);
    ok = sqlite3_step(keepErase_) == SQLITE_DONE;
    sparkplugErased += static_cast<std::uint64_t>(sqlite3_changes(db_));
    sqlite3_reset(keepErase_);
  }
  std::uint64_t erased = 0;
  for (std::size_t i = 0; ok && i < delivered.size(); ++i) {
    std::int64_t row = 0;
    if ((delivered[i] >> kOpeningShift) == opening_) {
      row = static_cast<std::int64_t>(delivered[i] & kRowMask);
    } else if (const auto moved = remap_.find(delivered[i]); moved != remap_.end()) {
      row = moved->second;  // a row moved from a file given up
      remap_.erase(moved);
    } else {
      continue;
    }
    sqlite3_bind_int64(erase_, 1, row);
    ok = sqlite3_step(erase_) == SQLITE_DONE;
    erased += static_cast<std::uint64_t>(sqlite3_changes(db_));
    sqlite3_reset(erase_);
  }
  if (ok) ok = exec("COMMIT");
  if (!ok) {
    // Said before the rollback overwrites it.
    failure_ = sqlite3_extended_errcode(db_);
    failureText_ = error();
    (void)exec("ROLLBACK");
    return false;
  }
  lastCommitted_ = std::max(lastRow, lastCommitted_);
  sparkplugSent_.clear();
  const std::lock_guard lock(mutex_);
  inFile_ += batch.size();
  inFile_ -= std::min(inFile_, erased);
  sparkplugRows_ += sparkplug.size();
  sparkplugRows_ -= std::min(sparkplugRows_, sparkplugErased);
  return true;
}

void Store::trim() {
  // The limit is for the bytes on disk: the file and its write-ahead log.
  // The records take at most half of it, the log (checkpointed and cut back
  // at a quarter) a quarter, and a quarter is left for the commits that
  // come between two trims.
  const std::int64_t limit = spec_.limitMb * 1024 * 1024;
  if (FileBytes(spec_.path + "-wal") > limit / 4) (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_stmt* q = nullptr;
  std::int64_t used = 0;
  if (sqlite3_prepare_v2(db_,
                         "SELECT (SELECT page_count FROM pragma_page_count()) - (SELECT "
                         "freelist_count FROM pragma_freelist_count()), (SELECT page_size FROM "
                         "pragma_page_size())",
                         -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    used = sqlite3_column_int64(q, 0) * sqlite3_column_int64(q, 1);
  }
  sqlite3_finalize(q);
  const std::int64_t budget = limit / 2;
  if (used <= budget) return;
  std::uint64_t rows = 0;
  std::uint64_t sparkplugRows = 0;
  {
    const std::lock_guard lock(mutex_);
    rows = inFile_;
    sparkplugRows = sparkplugRows_;
  }
  // The oldest tenth (at least the share of rows beyond the budget) goes:
  // dropping a little ahead keeps this from running at every commit. The
  // records kept for Sparkplug B give up the same share of theirs.
  const auto over = static_cast<double>(used - budget) / static_cast<double>(used);
  const auto share = [&](std::uint64_t n) {
    return static_cast<std::uint64_t>(static_cast<double>(n) * std::max(over, 0.1));
  };
  std::uint64_t drop = std::max<std::uint64_t>(1, share(rows));
  std::uint64_t dropSparkplug = 0;
  if (sparkplugRows > 0) {
    drop = share(rows);
    dropSparkplug = share(sparkplugRows);
    if (drop == 0 && dropSparkplug == 0) (rows > sparkplugRows ? drop : dropSparkplug) = 1;
  }
  // Rows already handed to the broker client are not lost with the file's
  // copy: the client holds them (and counts what it must drop itself).
  // Only rows that never left the file are a loss.
  const std::string lost = fmt::format(
      "SELECT count(*) FROM (SELECT id FROM queue ORDER BY id LIMIT {}) WHERE NOT ((id <= {} AND "
      "id < {}) OR (id > {} AND id < {}))",
      drop, historicalUpTo_, nextHistorical_, historicalUpTo_, nextLive_);
  std::uint64_t lostRows = 0;
  if (sqlite3_prepare_v2(db_, lost.c_str(), -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    lostRows = static_cast<std::uint64_t>(sqlite3_column_int64(q, 0));
  }
  sqlite3_finalize(q);
  const std::string sql = fmt::format(
      "DELETE FROM queue WHERE id IN (SELECT id FROM queue ORDER BY id LIMIT {})", drop);
  if (!exec(sql.c_str())) return;
  const auto deleted = static_cast<std::uint64_t>(sqlite3_changes(db_));
  std::uint64_t deletedSparkplug = 0;
  if (dropSparkplug > 0) {
    const std::string older = fmt::format(
        "DELETE FROM sparkplug WHERE id IN (SELECT id FROM sparkplug ORDER BY id LIMIT {})",
        dropSparkplug);
    if (exec(older.c_str())) deletedSparkplug = static_cast<std::uint64_t>(sqlite3_changes(db_));
  }
  {
    const std::lock_guard lock(mutex_);
    inFile_ -= std::min(inFile_, deleted);
    sparkplugRows_ -= std::min(sparkplugRows_, deletedSparkplug);
  }
  // Rows not yet handed over that went are skipped by the hand-over.
  const auto firstKept = [&] {
    sqlite3_stmt* m = nullptr;
    std::int64_t id = 0;
    if (sqlite3_prepare_v2(db_, "SELECT min(id) FROM queue", -1, &m, nullptr) == SQLITE_OK &&
        sqlite3_step(m) == SQLITE_ROW) {
      id = sqlite3_column_int64(m, 0);
    }
    sqlite3_finalize(m);
    return id;
  }();
  if (firstKept > nextHistorical_ && nextHistorical_ <= historicalUpTo_) {
    nextHistorical_ = std::min(firstKept, historicalUpTo_ + 1);
  }
  if (firstKept > nextLive_) nextLive_ = firstKept;
  (void)exec("PRAGMA incremental_vacuum");
  (void)exec("PRAGMA wal_checkpoint(TRUNCATE)");
  client_.countDropped(lostRows);
  log_.limited(
      "store limit",
      fmt::format(
          "store {} beyond store_limit_mb ({} MB, the file and its log): the {} oldest messages "
          "taken out of the file, {} of them not yet handed to the broker client and lost{}",
          spec_.path, spec_.limitMb, deleted, lostRows,
          deletedSparkplug == 0 ? std::string()
                                : fmt::format("; the {} oldest records kept for Sparkplug B lost",
                                              deletedSparkplug)));
}

// A store file deleted or replaced under the gateway: said, and a new one
// opened at the path. Everything the old file still held (it stays readable
// through the open handle) moves to the new one: rows the broker client has
// not taken yet, and rows it holds unacknowledged, whose acknowledgements
// then erase their new copies, so that neither is lost to a crash.
void Store::checkFile() {
  const auto now = FileIdentity(spec_.path);
  if (identity_ == now) return;
  const bool gone = now == std::pair<std::uint64_t, std::uint64_t>{0, 0};
  std::vector<Pending> handed;
  std::vector<std::uint64_t> receipts;  // of `handed`, as the client knows them
  std::vector<Pending> waiting;
  const auto take = [&](std::int64_t from, std::int64_t upTo, std::int64_t next) {
    sqlite3_bind_int64(select_, 1, from);
    sqlite3_bind_int64(select_, 2, upTo);
    sqlite3_bind_int64(select_, 3, std::numeric_limits<sqlite3_int64>::max());
    while (sqlite3_step(select_) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(select_, 0);
      const auto* topic = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(select_, 2));
      Pending p{topic != nullptr ? topic : "",
                std::string(bytes != nullptr ? bytes : "",
                            static_cast<std::size_t>(sqlite3_column_bytes(select_, 2))),
                {},
                0};
      if (id < next) {
        handed.push_back(std::move(p));
        receipts.push_back((opening_ << kOpeningShift) | static_cast<std::uint64_t>(id));
      } else {
        waiting.push_back(std::move(p));
      }
    }
    sqlite3_reset(select_);
  };
  take(1, historicalUpTo_, nextHistorical_);
  take(historicalUpTo_ + 1, lastCommitted_, nextLive_);
  // The records kept for Sparkplug B move too, but for those replayed.
  std::vector<ForSparkplug> forSparkplug;
  sqlite3_bind_int64(keepSelect_, 1, sparkplugFloor_);
  while (sqlite3_step(keepSelect_) == SQLITE_ROW) {
    if (sparkplugSent_.count(sqlite3_column_int64(keepSelect_, 0)) != 0) continue;
    const auto* device = reinterpret_cast<const char*>(sqlite3_column_text(keepSelect_, 1));
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(keepSelect_, 2));
    forSparkplug.push_back(
        {device != nullptr ? device : "",
         std::string(bytes != nullptr ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(keepSelect_, 2)))});
  }
  sqlite3_reset(keepSelect_);
  close();
  log_.line(
      fmt::format("store {} {} while in use: a new store opened there, the {} messages it "
                  "held moved to it{}",
                  spec_.path, gone ? "was deleted" : "was replaced by another file",
                  handed.size() + waiting.size(),
                  forSparkplug.empty()
                      ? std::string()
                      : fmt::format(" with {} records kept for Sparkplug B", forSparkplug.size())));
  sparkplugSent_.clear();
  sparkplugLater_.clear();
  ++opening_;
  remap_.clear();
  historicalUpTo_ = 0;
  nextHistorical_ = 1;
  {
    const std::lock_guard lock(mutex_);
    inFile_ = 0;
    sparkplugRows_ = 0;
  }
  if (!open()) {
    const std::lock_guard lock(mutex_);
    durable_ = false;
    for (Pending& p : waiting) client_.data(p.topic, std::move(p.payload));
    return;
  }
  // A replacing file's own rows are not ours: they stay where they are and
  // are not handed over in this run.
  nextHistorical_ = historicalUpTo_ + 1;
  sqlite3_stmt* q = nullptr;
  sparkplugFloor_ = 0;
  if (sqlite3_prepare_v2(db_, "SELECT max(id) FROM sparkplug", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    sparkplugFloor_ = sqlite3_column_int64(q, 0);
  }
  sqlite3_finalize(q);
  sparkplugCursor_ = sparkplugFloor_;
  const std::size_t handedCount = handed.size();
  handed.insert(handed.end(), std::make_move_iterator(waiting.begin()),
                std::make_move_iterator(waiting.end()));
  std::vector<std::uint64_t> none;
  if (!commit(handed, none, forSparkplug)) {
    for (std::size_t i = handedCount; i < handed.size(); ++i) {
      client_.data(handed[i].topic, std::move(handed[i].payload));
    }
    return;
  }
  // The rows the client holds keep their place with it; their new ids are
  // erased when it reports them delivered.
  const std::int64_t first = lastCommitted_ - static_cast<std::int64_t>(handed.size()) + 1;
  for (std::size_t i = 0; i < handedCount; ++i) {
    remap_[receipts[i]] = static_cast<std::int64_t>(i) + first;
  }
  nextLive_ = first + static_cast<std::int64_t>(handedCount);
}

void Store::handOver() {
  std::size_t room = std::min(client_.room(), kRound);
  if (room == 0) return;
  const bool backlog = nextHistorical_ <= historicalUpTo_;
  const bool live = nextLive_ <= lastCommitted_;
  std::size_t forBacklog = room;
  if (backlog && live) {
    forBacklog =
        std::max<std::size_t>(1, room * static_cast<std::size_t>(spec_.historicalPercent) / 100);
  }
  // The backlog first (up to its share), then live records; what the live
  // ones leave goes to the backlog.
  const auto take = [&](std::int64_t& next, std::int64_t upTo, std::size_t most, bool old) {
    if (next > upTo || most == 0) return std::size_t{0};
    sqlite3_bind_int64(select_, 1, next);
    sqlite3_bind_int64(select_, 2, upTo);
    sqlite3_bind_int64(select_, 3, static_cast<sqlite3_int64>(most));
    std::size_t n = 0;
    while (sqlite3_step(select_) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(select_, 0);
      const auto* topic = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(select_, 2));
      std::string payload(bytes != nullptr ? bytes : "",
                          static_cast<std::size_t>(sqlite3_column_bytes(select_, 2)));
      client_.forward(topic != nullptr ? topic : "",
                      old ? runner::MarkedHistorical(std::move(payload)) : std::move(payload),
                      (opening_ << kOpeningShift) | static_cast<std::uint64_t>(id));
      next = id + 1;
      ++n;
    }
    sqlite3_reset(select_);
    if (n < most) next = upTo + 1;  // nothing more up to there
    return n;
  };
  room -= take(nextHistorical_, historicalUpTo_, forBacklog, true);
  room -= take(nextLive_, lastCommitted_, room, false);
  (void)take(nextHistorical_, historicalUpTo_, room, true);
}

void Store::replaySparkplug() {
  if (!replayer_) return;
  if (sparkplugRetry_.exchange(false)) {
    sparkplugCursor_ = sparkplugFloor_;
    sparkplugLater_.clear();
  }
  {
    const std::lock_guard lock(mutex_);
    if (sparkplugRows_ == 0) return;
  }
  // Rows of a device left for later are gone past without a word; those
  // already replayed (not yet taken out) too.
  std::size_t budget = replayPerRound_;
  std::size_t read = 0;
  sqlite3_bind_int64(keepSelect_, 1, sparkplugCursor_);
  while (budget > 0 && read < kRound && sqlite3_step(keepSelect_) == SQLITE_ROW) {
    ++read;
    const std::int64_t id = sqlite3_column_int64(keepSelect_, 0);
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(keepSelect_, 1));
    const std::string device = name != nullptr ? name : "";
    if (sparkplugSent_.count(id) != 0 || sparkplugLater_.count(device) != 0) {
      sparkplugCursor_ = id;
      continue;
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(keepSelect_, 2));
    const std::string record(bytes != nullptr ? bytes : "",
                             static_cast<std::size_t>(sqlite3_column_bytes(keepSelect_, 2)));
    const Replayed r = replayer_(device, record);
    if (r == Replayed::NotNow) break;
    sparkplugCursor_ = id;
    if (r == Replayed::Later) {
      sparkplugLater_.insert(device);
    } else {
      sparkplugSent_.insert(id);
      --budget;
    }
  }
  sqlite3_reset(keepSelect_);
}

void Store::run() {
  (void)pthread_setname_np(pthread_self(), "qz-store");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_for(lock, std::chrono::milliseconds(spec_.commitMs), [&] { return stopping_; });
    const bool last = stopping_;
    std::vector<Pending> batch;
    std::vector<std::uint64_t> delivered;
    std::vector<ForSparkplug> sparkplug;
    batch.swap(pending_);
    delivered.swap(delivered_);
    sparkplug.swap(sparkplugPending_);
    const bool durable = durable_;
    lock.unlock();
    if (durable &&
        (!batch.empty() || !delivered.empty() || !sparkplug.empty() || !sparkplugSent_.empty())) {
      if (!commit(batch, delivered, sparkplug)) {
        toErase_.insert(toErase_.end(), delivered.begin(), delivered.end());
        const bool full = (failure_ & 0xff) == SQLITE_FULL;
        fallBack(fmt::format("store {}: {} ({})", spec_.path,
                             full ? "the disk is full" : "cannot write", failureText_));
        lock.lock();
        durable_ = false;
        // What came meanwhile, then this batch, go to the memory queue in
        // order: the batch first.
        batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.end()));
        pending_.clear();
        // Records for Sparkplug B have no memory queue to go to.
        if (!sparkplug.empty() || !sparkplugPending_.empty()) {
          sparkplugNotKeptSaid_ = true;
          log_.line(fmt::format(
              "store {}: {} records Sparkplug B's session could not take are lost, and no more "
              "are kept for it from now on",
              spec_.path, sparkplug.size() + sparkplugPending_.size()));
        }
        sparkplugPending_.clear();
        lock.unlock();
        if (state_ != nullptr) {
          for (const Pending& p : batch) {
            if (!p.device.empty()) state_->given(p.device, p.seq, false);
          }
        }
        for (Pending& p : batch) client_.data(p.topic, std::move(p.payload));
      } else if (!batch.empty() || !sparkplug.empty()) {
        // Measured after every commit that added: a few page counts read.
        trim();
      }
    }
    if (!durable && db_ != nullptr) {
      // The file given up (a full disk): what the broker acknowledged is
      // still taken out of it, so that the next start does not publish it
      // again. The log cut back first leaves room for that.
      toErase_.insert(toErase_.end(), delivered.begin(), delivered.end());
      if ((!toErase_.empty() || !sparkplugSent_.empty()) && Clock::now() >= nextEraseTry_) {
        nextEraseTry_ = Clock::now() + std::chrono::seconds(1);
        eraseDelivered();
      }
    }
    if (durable && Clock::now() >= nextFileCheck_) {
      nextFileCheck_ = Clock::now() + std::chrono::seconds(1);
      checkFile();
    }
    // Committed messages still waiting go to the client, also after the
    // disk filled up (reading needs no room).
    if (db_ != nullptr) handOver();
    if (db_ != nullptr && !last) replaySparkplug();
    lock.lock();
    if (last) break;
  }
}

}  // namespace qz::gateway
