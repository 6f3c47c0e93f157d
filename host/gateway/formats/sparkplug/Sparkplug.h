// The gateway as a Sparkplug B 3.0 edge node: its devices as Sparkplug
// devices, each channel a metric named as the driver names it, with the
// record's cycle, status and quality, the link's statistics, the command
// metrics and a few properties beside it.
//
// A session with the broker is what Sparkplug's sequence numbers count in:
// every connection registers an NDEATH last will with the next bdSeq; once
// connected (and, with a primary host, once that host says it is online)
// the node publishes NBIRTH (seq 0, the same bdSeq) and a DBIRTH for every
// device it has values of; then DDATA with only the metrics that changed,
// DDEATH when a device goes offline and a new DBIRTH when it returns, seq
// counting every message from 0 to 255 and round again. A clean stop
// publishes NDEATH itself.
//
// Each channel's metric carries its value's quality as the property
// "Quality" (192 good, 500 stale, 0 bad): in births always, each with the
// time its value was read; in data when it changed or is not good.
//
// Commands: NCMD "Node Control/Rebirth" publishes every birth again; a DCMD
// writes a channel's metric with its new value (the write of that channel,
// as the JSON topic's {"set": ...} makes it), or the device's "Command"
// metric with a command text, which runs as the JSON command topic's
// commands do (the device's policy, then the driver's RunDevCommand). Each
// is answered in DDATA by "Command" and every "Command/..." metric, all of
// them every time. Anything else is refused, logged and reported there.
//
// History: a record taken while the session cannot take it (the broker
// away, the primary host offline) is handed to the durable store, which
// keeps it as our JSON record's text; once the session is live again the
// store hands each back, oldest first, and the node sends it as one DDATA
// of historical metrics with the record's own time, mapped by channel name
// onto the metrics the device has now.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/gateway/Log.h"
#include "host/gateway/Outbox.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/PlantChange.h"
#include "host/gateway/config/PlantConventions.h"
#include "host/gateway/formats/sparkplug/SparkplugPayload.h"
#include "host/gateway/poll/Command.h"
#include "host/gateway/poll/Publisher.h"
#include "host/gateway/store/Store.h"

namespace qz::gateway {

class LineWorker;

class SparkplugNode final : public Publisher, public FollowsReload {
 public:
  SparkplugNode(const GatewayConfig& config, Outbox& out, Log& log);
  ~SparkplugNode() override;

  // The lines, for device commands; read while commands arrive.
  void attach(const std::vector<std::unique_ptr<LineWorker>>* workers) { workers_ = workers; }
  [[nodiscard]] const SparkplugTopics& topics() const { return topics_; }

  // The NDEATH to register as the last will of the next connection: its
  // bdSeq counts connections, and the NBIRTH that follows carries it.
  struct Death {
    std::string topic;
    std::string payload;
  };
  Death nextWill();
  // Where each connection's bdSeq comes from: kept across runs (the plant's
  // state) when given, else counted from 0 in this process. Set before the
  // first connection.
  void keepBdSeq(std::function<std::uint64_t()> next) { bdSeqKeeper_ = std::move(next); }
  // Rebirth requests within this long of a birth are answered by one birth.
  static constexpr std::chrono::milliseconds kRebirthInterval{2000};
  // The broker session began (true) or ended (false).
  void session(bool up);
  // An NCMD or DCMD of this node.
  void command(const std::string& topic, const std::string& payload);
  // The primary host's STATE message.
  void hostState(const std::string& payload);
  // A clean stop: NDEATH with the session's bdSeq.
  void stop();
  // Where the records go that the session cannot take: `keep` is handed
  // each, by device, as our JSON record's text (those of a device that is
  // offline excepted: it would not have been sent); `retry` is told when a
  // device's channels become known, as its kept records may go from then
  // on. Set before the lines start.
  using Keep = std::function<void(const std::string& device, std::string record)>;
  void keepMissed(Keep keep, std::function<void()> retry) {
    keep_ = std::move(keep);
    retry_ = std::move(retry);
  }
  // A kept record (as `keep` was handed it) sent as historical DDATA while
  // the session is live, by name: each channel the record names that the
  // device still has, with its value and quality as the record had them;
  // channels it no longer has are left out, and so is a record of a device
  // the plant no longer has (each said once in the log). Later: the
  // device's channels are not known yet.
  Replayed replay(const std::string& device, const std::string& record);
  // The plant reloaded: devices gone from it die (DDEATH) and are forgotten,
  // new ones are born once their lines have values, changed ones take their
  // new settings.
  void reload(const GatewayConfig& next, const PlantChange& change) override;

  void channels(const DeviceSpec& device, const std::vector<runner::Channel>& channels) override;
  void record(const RecordView& record) override;
  void state(const DeviceSpec& device, DeviceState state, const std::string& cause) override;
  void stats(const DeviceSpec& device, const DeviceStatistics& stats) override;
  // A command of our JSON topic answered: the "Command" metrics show it
  // as they show their own.
  void answered(const DeviceSpec& device, const CommandAnswer& answer) override {
    commandAnswer(device.name, answer);
  }

  struct Device;

 private:
  Device* find(const std::string& name);
  void add(const DeviceSpec& spec);  // the mutex held, or in the constructor
  [[nodiscard]] bool live() const { return connected_ && hostOnline_ && born_; }
  std::uint64_t nextSeq();
  using Clock = std::chrono::steady_clock;
  // An NCMD Rebirth: a birth now, or once kRebirthInterval has passed.
  void rebirth(Clock::time_point now);
  void rebirthIfDue();
  // NBIRTH and every device's DBIRTH, seq from 0.
  void birth(std::int64_t nowMs);
  void deviceBirth(Device& d, std::int64_t nowMs);
  void deviceDeath(Device& d, std::int64_t nowMs);
  // DDATA of what changed since the last report; `withAnswer`: the whole
  // answer of a command too ("Command" and every "Command/..." metric).
  void deviceData(Device& d, std::int64_t nowMs, bool withAnswer = false);
  // One DDATA of a record taken earlier: the channels given (by index into
  // the device's, with their values and qualities), the record's cycle,
  // status and quality, every metric named as well as aliased (it may come
  // before the device's birth), flagged historical, at `timeMs`.
  struct PastValue {
    std::size_t channel = 0;
    sparkplug::MetricValue value;
    std::optional<runner::Quality> quality;
  };
  void historicalData(Device& d, std::int64_t timeMs, std::int64_t cycle, std::int32_t status,
                      const std::vector<PastValue>& values);
  void nodeRefusal(const std::string& why);
  void deviceCommand(Device& d, const sparkplug::CommandPayload& payload);
  void commandAnswer(const std::string& device, const CommandAnswer& answer);
  [[nodiscard]] std::string nodeDeath() const;

  SparkplugTopics topics_;
  bool watchHost_;
  Outbox& out_;
  Log& log_;
  const std::vector<std::unique_ptr<LineWorker>>* workers_ = nullptr;

  std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::uint64_t nextAliasBlock_ = 1;  // a device's aliases: its own block, never reused
  std::uint64_t bdSeq_ = 0;           // of the current connection's will
  std::uint64_t nextBdSeq_ = 0;       // for the next connection
  std::uint64_t seq_ = 0;             // of the next message
  bool connected_ = false;
  bool hostOnline_ = true;  // always, without a primary host
  bool born_ = false;
  std::int64_t hostStateTime_ = -1;
  bool untimedStateSaid_ = false;
  std::function<std::uint64_t()> bdSeqKeeper_;
  Clock::time_point lastBirth_{};
  bool rebirthDue_ = false;
  std::string lastRefusal_;
  Keep keep_;
  std::function<void()> retry_;
  // Devices whose kept records were said to be left out, or to name other
  // channels than the device has now: said once each.
  std::set<std::string> saidGone_;
  std::set<std::string> saidChanged_;
};

}  // namespace qz::gateway
