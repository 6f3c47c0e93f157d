// The durable store and forward: records and command answers go to an
// on-disk queue (SQLite, Debian's library, in WAL mode) before the broker
// client takes them, and leave it only when the broker has acknowledged
// them. Commits are grouped (every `commitMs`), so the disk is written once
// for many records, and a record is handed to the broker client once its
// commit is through: a record that anyone has seen survives a crash, a kill
// or a power cut.
//
// What a store holds when the gateway starts is published first, oldest
// first, marked "historical": true; live records are handed over beside it,
// the backlog taking no more than its share of what the client takes.
//
// A store that cannot be opened is reported with its path and the memory
// queue serves instead, each device's numbering carried on by the plant's
// state file (PlantState); a corrupt one is moved aside (never emptied) and
// a new one started. When the disk is full the store says so and the memory
// queue takes over: nothing stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/gateway/Log.h"
#include "host/gateway/Outbox.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/state/PlantState.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qz::gateway {

class Store final : public Outbox {
 public:
  // Opens (or creates) the store at `spec.path`, moving a corrupt one aside;
  // on failure logs why and serves from `client`'s memory queue.
  Store(StoreSpec spec, ForwardSink& client, Log& log);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() override;

  // Starts handing committed records over to the client.
  void start();
  // Commits what is pending and stops handing over; the client then gets
  // its time to send what it has, and the destructor notes what the broker
  // acknowledged meanwhile.
  void stop();
  // After the client has stopped: forgets what the broker acknowledged
  // meanwhile, says what is kept for the next start, closes the file.
  void finish();

  void data(const std::string& topic, std::string payload) override;
  void record(const std::string& topic, std::string payload, const std::string& device,
              std::uint64_t seq) override;
  std::uint64_t firstSeq(const std::string& device) override;
  // The last seq the store committed (or took) for `device`, if any.
  [[nodiscard]] std::optional<std::uint64_t> lastSeq(const std::string& device);
  // Records that go to the memory queue in place of the file (the store
  // cannot be used) are numbered in `state` first, so that their seq is
  // never given again.
  void keepSeqsIn(PlantState* state) { state_ = state; }
  void state(const std::string& topic, std::string payload) override;
  void transient(const std::string& topic, std::string payload) override;

  // Whether records go to the disk (false: opening failed, or the disk
  // filled up, and the memory queue serves).
  [[nodiscard]] bool durable();
  // Messages waiting in the file, not yet acknowledged by the broker.
  [[nodiscard]] std::uint64_t held();

 private:
  struct Pending {
    std::string topic;
    std::string payload;
    std::string device;  // a record's, else empty
    std::uint64_t seq = 0;
  };
  bool open();
  void close();
  // Moves the file (and its WAL and shared-memory files) aside; the new name.
  std::string moveAside();
  void run();
  // Writes `batch` and forgets what the broker acknowledged, in one
  // transaction; false (and the memory queue from now on) on failure.
  bool commit(std::vector<Pending>& batch, std::vector<std::uint64_t>& delivered);
  // Drops the oldest messages beyond the size limit.
  void trim();
  // A file deleted or replaced under the store: said, and a new one opened.
  void checkFile();
  // Erases the acknowledged rows of toErase_ from a file that could not be
  // written (a full disk), giving up the reserve beside it if need be.
  bool eraseDelivered();
  // Hands committed messages to the client as far as its queue has room.
  void handOver();
  // Gives up the file: logs `why`; everything goes to the memory queue.
  void fallBack(const std::string& why);
  bool exec(const char* sql);
  [[nodiscard]] std::string error() const;

  StoreSpec spec_;
  ForwardSink& client_;
  Log& log_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  sqlite3_stmt* upsertSeq_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  std::map<std::string, std::uint64_t> lastSeqs_;  // per device, the last numbered
  std::int64_t historicalUpTo_ = 0;                // ids up to this came from an earlier run
  std::int64_t nextHistorical_ = 1;                // the next id to hand over of those
  std::int64_t nextLive_ = 1;                      // ... and of the live ones
  std::int64_t lastCommitted_ = 0;
  std::uint64_t inFile_ = 0;
  int failure_ = 0;          // the code and text of the last commit that failed
  std::string failureText_;  // rows not yet acknowledged (and not dropped)

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  std::vector<std::uint64_t> delivered_;
  bool durable_ = false;
  bool stopping_ = false;
  std::thread thread_;
  PlantState* state_ = nullptr;
  std::pair<std::uint64_t, std::uint64_t> identity_{};  // the file's device and inode
  std::uint64_t opening_ = 0;  // counts the files opened: a receipt names its own
  // Receipts the client holds of rows moved from a file given up, and the
  // rows they now are.
  std::map<std::uint64_t, std::int64_t> remap_;
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextFileCheck_{};
  // Acknowledged receipts not yet erased from a file given up (a full disk);
  // the store's thread alone.
  std::vector<std::uint64_t> toErase_;
  Clock::time_point nextEraseTry_{};
};

}  // namespace qz::gateway
