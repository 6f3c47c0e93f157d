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
//
// Beside the queue, in a table of its own, the records that Sparkplug B's
// session could not take (the broker away, the primary host offline): each
// as our JSON record text, by device, until the Sparkplug node has sent it
// as historical data. A table of its own, not the queue's rows: those leave
// when the broker acknowledges the JSON message, which has nothing to do
// with the Sparkplug session (a primary host may be offline while the JSON
// topics flow, and a plant may publish Sparkplug B alone), and the JSON
// hand-over stays exactly as it is. The record's text, not a Sparkplug
// payload: aliases and seq belong to the session that sends it, and a
// reload may change a device's channels meanwhile; the text names every
// channel, so that the node maps each record by name onto the metrics the
// device has when it is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// What a replayer made of a record kept for Sparkplug B.
enum class Replayed : std::uint8_t {
  Sent,     // sent: taken out of the store
  Dropped,  // of nothing the plant still has: taken out
  Later,    // its device cannot take it yet: its records wait, the others go on
  NotNow,   // the session cannot take anything: everything waits
};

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

  // A record Sparkplug B's session could not take, kept with the next
  // commit (nothing while the store cannot be written: said once). Called
  // from any thread.
  void keepForSparkplug(const std::string& device, std::string record);
  // Where the records kept for Sparkplug B go, oldest first, on the store's
  // thread, at most `perRound` in a commit interval; each Sent or Dropped
  // is taken out of the file with the next commit, so that a record goes
  // once, also across a restart. Set before start().
  using Replayer = std::function<Replayed(const std::string& device, const std::string& record)>;
  void replayToSparkplug(Replayer replayer, std::size_t perRound);
  // The records left for later may go now (a device's channels became
  // known). Called from any thread.
  void retrySparkplug() { sparkplugRetry_ = true; }
  // Records kept for Sparkplug B in the file.
  [[nodiscard]] std::uint64_t heldForSparkplug();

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
  struct ForSparkplug {
    std::string device;
    std::string record;
  };
  bool open();
  void close();
  // Moves the file (and its WAL and shared-memory files) aside; the new name.
  std::string moveAside();
  void run();
  // Writes `batch` and forgets what the broker acknowledged, in one
  // transaction; false (and the memory queue from now on) on failure.
  // Records for Sparkplug B are written with it (`sparkplug`) and those
  // replayed since taken out.
  bool commit(std::vector<Pending>& batch, std::vector<std::uint64_t>& delivered,
              const std::vector<ForSparkplug>& sparkplug = {});
  // Drops the oldest messages beyond the size limit.
  void trim();
  // A file deleted or replaced under the store: said, and a new one opened.
  void checkFile();
  // Erases the acknowledged rows of toErase_ from a file that could not be
  // written (a full disk), giving up the reserve beside it if need be.
  bool eraseDelivered();
  // Hands committed messages to the client as far as its queue has room.
  void handOver();
  // Hands the records kept for Sparkplug B to the replayer, up to its
  // round.
  void replaySparkplug();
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
  sqlite3_stmt* keepInsert_ = nullptr;
  sqlite3_stmt* keepErase_ = nullptr;
  sqlite3_stmt* keepSelect_ = nullptr;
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
  // Records for Sparkplug B: those waiting for the next commit (the mutex),
  // how many the file holds; the rest the store's thread alone.
  std::vector<ForSparkplug> sparkplugPending_;
  std::uint64_t sparkplugRows_ = 0;
  bool sparkplugNotKeptSaid_ = false;
  Replayer replayer_;
  std::size_t replayPerRound_ = 1;
  std::atomic<bool> sparkplugRetry_ = false;
  // A pass of the replay goes through the rows in order: the last id it
  // went past, and the devices whose rows wait for a later pass. Ids up to
  // sparkplugFloor_ are a replacing file's own, not ours.
  std::int64_t sparkplugCursor_ = 0;
  std::int64_t sparkplugFloor_ = 0;
  std::set<std::string> sparkplugLater_;
  // Replayed, to be taken out of the file with the next commit.
  std::set<std::int64_t> sparkplugSent_;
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
