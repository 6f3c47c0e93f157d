// One polling thread per line, each driving the devices of its
// line in turn through their member tables (as the host runtime does) and
// handing records, states, statistics and command answers to an Outbox.
//
// A thread per line: an exchange blocks on the line's reply timeout (or a
// modem's dialling), so a slow or dead line must not hold up the others;
// plants have a handful of lines, so a thread each costs nothing worth
// saving, and the devices of one line share the wire one exchange at a time
// anyway.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/Stats.h"
#include "host/gateway/Log.h"
#include "host/gateway/Outbox.h"
#include "host/gateway/State.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/Topics.h"
#include "host/gateway/poll/Command.h"
#include "host/gateway/poll/Publisher.h"
#include "host/gateway/poll/Watch.h"

namespace qz::gateway {

// Failed cycles in a row after which a device is published offline.
inline constexpr int kOfflineAfter = 3;

struct DeviceRun;

class LineWorker {
 public:
  // Records, states and statistics go to `publisher`, the formats chosen;
  // command answers to `out`.
  LineWorker(LineSpec spec, const std::string& prefix, int statsIntervalS, Outbox& out,
             Publisher& publisher, Log& log);
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;
  ~LineWorker();

  void start();
  // Ends the thread after the exchange under way; publishes every device
  // offline and hangs a modem up.
  void stop();
  // The same for a reload: each device is published offline with `cause`
  // except those in `continuing`, which a new worker takes on.
  void stop(std::string cause, std::set<std::string> continuing);

  // The index of the device called `name`, or -1.
  [[nodiscard]] int find(const std::string& name) const;
  [[nodiscard]] const LineSpec& spec() const { return spec_; }
  // Queues a command for the device; it runs between two cycles of the line.
  // False when too many are waiting.
  bool submit(int device, CommandRequest request);
  // The line's live state, for readers on other threads.
  [[nodiscard]] const LineWatch& watch() const { return watch_; }

 private:
  struct Queued {
    int device = 0;
    CommandRequest request;
  };
  void addDevices();
  void run();
  bool open();
  void close(const std::string& cause);
  void cycle(DeviceRun& d);
  using FailureCounts = decltype(LinkStats::failures);
  // Counts a failed cycle (`failure`: what it raised, if anything; `before`:
  // the link's failures before it): offline after kOfflineAfter in a row,
  // then probed.
  void failed(DeviceRun& d, std::string failure, const FailureCounts& before);
  // Takes the command first in line and runs it, `lock` (on mutex_) let go
  // meanwhile; false when none is waiting.
  bool runNextCommand(std::unique_lock<std::mutex>& lock);
  void runCommand(DeviceRun& d, const CommandRequest& request);
  void publishStats(DeviceRun& d);
  // What the line's port reported at its last exchange; empty when fine.
  [[nodiscard]] std::string lineFault() const;
  // Closes the line when its port has failed; false then.
  bool keepOpen();
  // Publishes and logs the device's new state.
  void setState(DeviceRun& d, DeviceState state, const std::string& cause);

  LineSpec spec_;
  Topics topics_;
  int statsIntervalS_;
  Outbox& out_;
  Publisher& publisher_;
  Log& log_;
  LineWatch watch_;
  std::vector<std::unique_ptr<DeviceRun>> devices_;
  ObjectRef parent_;                             // the line's parent device, when open
  std::shared_ptr<lines::SerialParent> serial_;  // the same, typed
  std::shared_ptr<lines::ModemParent> modem_;
  std::atomic<bool> abandonDial_{false};  // set when stopping
  std::string openFault_;                 // why the port last could not be opened

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> commands_;
  bool stop_ = false;
  std::string stopCause_ = "gateway stopped";
  std::set<std::string> continuing_;
  bool final_ = false;  // the worker's thread only: its last close
  std::thread thread_;
};

}  // namespace qz::gateway
