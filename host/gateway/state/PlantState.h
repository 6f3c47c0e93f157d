// What a plant keeps across runs of its gateway beside its store, and the
// lock that lets one gateway at a time serve it.
//
// `<store>.lock` is held (flock, exclusive) for the whole run and names the
// holder's process id: a second `qzhost serve` of the same plant finds it
// held and refuses to start, naming the file and the process.
//
// `<store>.state` is a small JSON file, replaced atomically (a temporary file
// written, synced and renamed over it):
//   {"client_id":"qzhost-plant-1f3a9c0e","bd_seq":4,"seq":{"oven":1234}}
// `seq` holds, per device, a number at or above the last seq given: exact
// after a clean stop, and a reservation while records go to the memory queue
// (the store not in use), written before any record beyond it leaves. So a
// device's seq never repeats or goes back, whatever happened to the store,
// the disk or the clock, and stays contiguous when nothing was lost.
// `client_id` is the default broker client id, drawn at random at the first
// start; `bd_seq` the Sparkplug B birth/death sequence of the next session.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/gateway/Log.h"

namespace qz::gateway {

// Another process holds the plant's lock.
class PlantBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PlantState {
 public:
  // Numbers reserved at once while records bypass the store: one write of
  // the state file per this many records of a device.
  static constexpr std::uint64_t kReserve = 1000;

  // Takes the lock `base`.lock and reads `base`.state. Throws PlantBusy when
  // another process holds the lock. Where neither file can be written the
  // state is kept in memory only and `problem()` says why.
  explicit PlantState(std::string base);
  PlantState(const PlantState&) = delete;
  PlantState& operator=(const PlantState&) = delete;
  // Writes the exact numbers given (as close()) and releases the lock.
  ~PlantState();

  [[nodiscard]] const std::string& statePath() const { return statePath_; }
  [[nodiscard]] const std::string& lockPath() const { return lockPath_; }
  // Empty when the state is kept; else why it cannot be.
  [[nodiscard]] std::string problem() const;

  // The last seq the state knows for `device` (given or reserved).
  [[nodiscard]] std::optional<std::uint64_t> last(const std::string& device) const;
  // `device`'s record `seq` is given. Unless `durable` (the store commits
  // the number with the record before anyone sees it), a number beyond the
  // reservation reserves the next kReserve first.
  void given(const std::string& device, std::uint64_t seq, bool durable);
  // Writes the exact last numbers given.
  void close();

  // The client id kept in the state, drawn as `prefix` + "-" + 8 random hex
  // digits and kept when there is none; when none can be kept, `fallback`.
  std::string clientId(const std::string& prefix, const std::string& fallback);
  // The bdSeq of the next Sparkplug B session (0 to 255), counted on and
  // kept at once.
  std::uint64_t nextBdSeq();

  // Reads what a state file holds without locking (for --check); nothing
  // when it does not exist or cannot be read.
  static std::optional<std::string> KeptClientId(const std::string& base);

 private:
  bool save();  // the mutex held; false (and problem_) when it cannot
  std::string statePath_;
  std::string lockPath_;
  int lockFd_ = -1;
  mutable std::mutex mutex_;
  std::string problem_;
  std::string clientId_;
  std::optional<std::uint64_t> bdSeq_;
  std::map<std::string, std::uint64_t> saved_;  // as on disk
  std::map<std::string, std::uint64_t> given_;  // in this run
};

// "WARNING: ..." for the log at start when no state can be kept; empty
// otherwise.
[[nodiscard]] std::string StateWarning(const PlantState& state);

}  // namespace qz::gateway
