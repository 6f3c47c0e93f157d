#include "host/gateway/poll/LineWorker.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "frame/Stats.h"
#include "host/gateway/config/Channels.h"
#include "host/gateway/poll/Quality.h"
#include "sim/Instrument.h"

namespace qz::gateway {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kCommandsWaiting = 16;  // per line
constexpr auto kLongestBackoff = std::chrono::seconds(30);
// A port that failed is opened again after this pause (then with backoff).
constexpr auto kReopenAfter = std::chrono::seconds(1);

// How a failed exchange reads in a device's offline cause.
std::string FailureText(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::HostResult:
      return "no reply";  // the line gave back no whole reply within the timeout
    case ExchangeOutcome::BadReply:
      return "reply with a bad checksum";
    default:
      return std::string(OutcomeName(outcome));
  }
}

}  // namespace

struct DeviceRun;
namespace {
void Publish(DeviceRun& d);
}  // namespace

struct DeviceRun {
  DeviceSpec spec;
  std::size_t index = 0;    // on its line
  std::string resultTopic;  // where answers to its JSON commands go
  std::uint64_t seed = 1;
  ObjectRef parent;  // a simulated line's own instrument
  std::unique_ptr<runner::DeviceRunner> runner;
  // The channels it publishes (config/Channels.h), each with its index in
  // the driver's map, and of each record what they hold.
  std::vector<runner::Channel> channels;
  // Whether they are the whole map in its order: the records then go out
  // as the driver left them, uncopied.
  bool wholeMap = false;
  runner::Cycle published;
  ChannelQuality quality;                 // of the values of the current run start, all channels
  std::vector<ValueMark> marks;           // the last record's, all channels, its room kept
  std::vector<ValueMark> publishedMarks;  // those of the channels published
  std::uint64_t seq = 0;                  // the number of the next record
  Clock::time_point due{};
  Clock::time_point statsDue{};
  int failedInRow = 0;
  DeviceState state = DeviceState::Unknown;
  std::string cause;
  std::string failure;  // what the last failed cycle died of, as in the cause
  std::uint64_t cycles = 0;
  std::uint64_t failedCycles = 0;
  // Offline by its own failures: polled no more at its interval but probed
  // after `probePause`, which doubles after each silent probe.
  bool probing = false;
  std::chrono::seconds probePause{0};
  std::uint64_t probes = 0;
};

namespace {

// Of the last cycle, what the channels published hold, in their order.
void Publish(DeviceRun& d) {
  const runner::Cycle& all = d.runner->lastCycle();
  runner::Cycle& out = d.published;
  out.number = all.number;
  out.code = all.code;
  out.status = all.status;
  out.values.resize(d.channels.size());
  out.refreshed.resize(d.channels.size());
  d.publishedMarks.resize(d.channels.size());
  for (std::size_t i = 0; i < d.channels.size(); ++i) {
    const std::size_t from = d.channels[i].index;
    out.values[i] = from < all.values.size() ? all.values[from] : Value();
    out.refreshed[i] = from < all.refreshed.size() ? all.refreshed[from] : 0;
    d.publishedMarks[i] = from < d.marks.size() ? d.marks[from] : ValueMark{};
  }
}

}  // namespace

LineWorker::LineWorker(LineSpec spec, const std::string& prefix, int statsIntervalS, Outbox& out,
                       Publisher& publisher, Log& log)
    : spec_(std::move(spec)),
      topics_(prefix),
      statsIntervalS_(statsIntervalS),
      out_(out),
      publisher_(publisher),
      log_(log),
      watch_(spec_) {
  addDevices();
}

void LineWorker::addDevices() {
  std::uint64_t seed = 1;
  for (const DeviceSpec& d : spec_.devices) {
    auto run = std::make_unique<DeviceRun>();
    run->spec = d;
    run->index = devices_.size();
    run->resultTopic = topics_.commandResult(d.name);
    run->seed = seed++;
    run->seq = out_.firstSeq(d.name);
    devices_.push_back(std::move(run));
  }
}

LineWorker::~LineWorker() {
  stop();
}

void LineWorker::start() {
  thread_ = std::thread([this] { run(); });
}

void LineWorker::stop() {
  stop("gateway stopped", {});
}

void LineWorker::stop(std::string cause, std::set<std::string> continuing) {
  {
    const std::lock_guard lock(mutex_);
    if (!stop_) {
      stopCause_ = std::move(cause);
      continuing_ = std::move(continuing);
    }
    stop_ = true;
  }
  abandonDial_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int LineWorker::find(const std::string& name) const {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i]->spec.name == name) return static_cast<int>(i);
  }
  return -1;
}

bool LineWorker::submit(int device, CommandRequest request) {
  {
    const std::lock_guard lock(mutex_);
    if (commands_.size() >= kCommandsWaiting) return false;
    commands_.push_back({device, std::move(request)});
  }
  wake_.notify_all();
  return true;
}

bool LineWorker::open() {
  try {
    if (spec_.kind == LineKind::Serial) {
      serial_ = std::make_shared<lines::SerialParent>(spec_.path, spec_.settings);
      parent_ = serial_;
    } else if (spec_.kind == LineKind::Modem) {
      lines::ModemTiming timing;
      timing.abandonDial = &abandonDial_;
      modem_ = std::make_shared<lines::ModemParent>(spec_.path, spec_.settings, timing);
      parent_ = modem_;
    }
    if (spec_.replyTimeoutMs > 0 && parent_) {
      parent_ = std::make_shared<lines::ReplyTimeoutParent>(parent_, spec_.replyTimeoutMs);
    }
    const auto now = Clock::now();
    for (auto& d : devices_) {
      const runner::DeviceConfig& c = d->spec.config;
      ObjectRef line = parent_;
      if (spec_.kind == LineKind::Sim) {
        // The built-in simulator: an instrument of the device's own at its
        // address, behind a simulated line of the kind the driver calls.
        auto sim = kinds::SimulatedLine(c.kind, c.address, c.loops, d->seed);
        sim->record = false;
        line = sim;
      }
      d->parent = line;
      d->runner = std::make_unique<runner::DeviceRunner>(c.kind, line);
      d->runner->configure(c);
      const std::vector<runner::Channel> map = d->runner->channels();
      d->channels = PublishedChannels(d->spec, map);
      d->wholeMap = d->channels.size() == map.size();
      d->quality = ChannelQuality(map.size());
      d->runner->setTrace(&watch_.trace(d->index), d->spec.name);
      watch_.channels(d->index, d->channels);
      publisher_.channels(d->spec, d->channels);
      d->runner->start();
      d->due = now;
      d->statsDue = now + std::chrono::seconds(statsIntervalS_);
    }
    watch_.opened();
    log_.line(fmt::format("line {} open ({} devices)", spec_.name, devices_.size()));
    openFault_.clear();
    return true;
  } catch (const std::exception& e) {
    const std::string cause = fmt::format("line {} cannot be opened: {}", spec_.name, e.what());
    // Said where the operator looks, once for each new cause, not at every
    // attempt.
    if (cause != openFault_) log_.line(cause + "; trying again with growing pauses");
    openFault_ = cause;
    close(cause);
    return false;
  }
}

void LineWorker::close(const std::string& cause) {
  watch_.closed(cause);
  for (auto& d : devices_) {
    d->runner.reset();
    d->parent = nullptr;
    // A device that goes on under a line started anew keeps its state.
    const bool continues = final_ && continuing_.count(d->spec.name) != 0;
    if (!continues && (d->state != DeviceState::Offline || d->cause != cause)) {
      d->state = DeviceState::Offline;
      d->cause = cause;
      publisher_.state(d->spec, DeviceState::Offline, cause);
      watch_.state(d->index, DeviceState::Offline, cause);
    }
    d->failedInRow = 0;
    d->failure.clear();
    d->probing = false;
  }
  // The modem parent hangs up as it goes.
  parent_ = nullptr;
  serial_ = nullptr;
  modem_ = nullptr;
}

std::string LineWorker::lineFault() const {
  if (serial_) return serial_->lineFault();
  if (modem_) return modem_->lineFault();
  return {};
}

void LineWorker::setState(DeviceRun& d, DeviceState state, const std::string& cause) {
  const bool online = state == DeviceState::Online;
  d.state = state;
  d.cause = cause;
  watch_.state(d.index, state, cause);
  publisher_.state(d.spec, state, cause);
  log_.line(fmt::format("{} {}{}", d.spec.name, StateName(state), online ? "" : ": " + cause));
}

void LineWorker::cycle(DeviceRun& d) {
  const LinkStats* stats = d.runner->device()->exchangeStats();
  const auto before = stats != nullptr ? stats->failures : decltype(stats->failures){};
  bool good = false;
  bool collected = false;
  std::string failure;
  const bool probe = d.probing;
  const auto started = Clock::now();
  try {
    const runner::Cycle& c = d.runner->collect();
    d.quality.note(c, SystemClock().wallMs());
    good = c.status == 0;
    collected = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const auto took = Clock::now() - started;
  ++d.cycles;
  if (probe) ++d.probes;
  if (good) {
    d.failedInRow = 0;
    d.probing = false;
    if (d.state != DeviceState::Online) setState(d, DeviceState::Online, {});
  } else {
    failed(d, failure, before);
  }
  // A probe that finds the device still silent says nothing new: the
  // device's state already tells it is offline.
  const RecordView* published = nullptr;
  std::optional<RecordView> view;
  if (collected && (good || !probe)) {
    d.quality.mark(d.marks, d.state == DeviceState::Offline);
    if (!d.wholeMap) Publish(d);
    view.emplace(
        RecordView{d.spec, d.channels, d.wholeMap ? d.runner->lastCycle() : d.published, WallMs()});
    view->seq = d.seq;
    view->marks = d.wholeMap ? d.marks : d.publishedMarks;
    publisher_.record(*view);
    published = &*view;
    ++d.seq;
  }
  // The window keeps the record as published (none: the last one stays).
  watch_.cycled(d.index, stats, published, good, took);
}

void LineWorker::failed(DeviceRun& d, std::string failure, const FailureCounts& before) {
  const LinkStats* stats = d.runner->device()->exchangeStats();
  ++d.failedCycles;
  ++d.failedInRow;
  if (failure.empty() && stats != nullptr) {
    for (const OutcomeEntry& o : kFailureOutcomes) {
      const std::size_t i = OutcomeIndex(o.outcome);
      if (stats->failures[i] > before[i]) failure = FailureText(o.outcome);
    }
  }
  if (failure.empty()) failure = "status channel set";
  // Published offline, and again whenever the failure changes (a line's
  // fault, then no reply, for instance).
  if (d.failedInRow >= kOfflineAfter && (d.state != DeviceState::Offline || failure != d.failure)) {
    d.failure = failure;
    setState(d, DeviceState::Offline,
             fmt::format("{} failed cycles in a row, last: {}", d.failedInRow, failure));
  }
  if (d.failedInRow >= kOfflineAfter) {
    // Offline: the line's time goes to its other devices. The device is
    // probed after a pause that doubles up to its longest.
    if (!d.probing) {
      d.probing = true;
      d.probePause = std::chrono::seconds(d.spec.offlineProbeS);
      log_.line(fmt::format("{} probed from now on after {} s, then up to every {} s", d.spec.name,
                            d.spec.offlineProbeS, d.spec.offlineProbeMaxS));
    } else {
      d.probePause = std::min(d.probePause * 2, std::chrono::seconds(d.spec.offlineProbeMaxS));
    }
  }
}

void LineWorker::runCommand(DeviceRun& d, const CommandRequest& request) {
  // Answered where the command came from: its own answer, or our JSON
  // result topic. An answer of one that ran is kept like a record (whoever
  // asked learns its outcome also after a broker outage); a refusal is not.
  const auto answer = [&](const CommandAnswer& a, bool ran) {
    if (request.answer) {
      request.answer(a);
      return;
    }
    if (ran) {
      out_.data(d.resultTopic, AnswerMessage(a));
    } else {
      out_.transient(d.resultTopic, AnswerMessage(a));
    }
    publisher_.answered(d.spec, a);
  };
  const std::string what = request.writes.empty() ? request.command : "write";
  if (!d.runner) {
    answer(Refused(request.id, request.command, "not run: the line is not open"), false);
    return;
  }
  try {
    if (!request.writes.empty()) {
      const CommandAnswer a =
          RunWrites(*d.runner, d.channels, d.spec.commands, d.spec.config, request);
      answer(a, a.result.has_value());
      if (!a.result) {
        log_.limited("refused command", fmt::format("{} write refused: {}", d.spec.name, a.error));
      } else {
        log_.line(fmt::format("{} {} result {}{}", d.spec.name, a.command, *a.result,
                              a.error.empty() ? "" : ": " + a.error));
      }
      return;
    }
    const runner::CommandOutcome outcome = RunCommand(*d.runner, request);
    answer(Answered(request.id, outcome), true);
    log_.line(fmt::format("{} command {} result {}", d.spec.name, request.command, outcome.result));
  } catch (const std::exception& e) {
    answer(Refused(request.id, request.command, std::string("failed: ") + e.what()), false);
  }
}

void LineWorker::publishStats(DeviceRun& d) {
  const LinkStats* link = d.runner->device()->exchangeStats();
  DeviceStatistics s{link, d.state, d.cycles, d.failedCycles, d.probes};
  if (link != nullptr) s.lastSuccessMs = link->lastSuccessWallMs(SystemClock());
  publisher_.stats(d.spec, s);
}

bool LineWorker::runNextCommand(std::unique_lock<std::mutex>& lock) {
  if (commands_.empty()) return false;
  const Queued q = std::move(commands_.front());
  commands_.pop_front();
  lock.unlock();
  runCommand(*devices_[static_cast<std::size_t>(q.device)], q.request);
  lock.lock();
  return true;
}

bool LineWorker::keepOpen() {
  const std::string fault = lineFault();
  if (fault.empty()) return true;
  // The port itself has failed (an adapter unplugged, a device node gone):
  // the descriptor is dead for good, so the line is closed and opened again
  // with the same backoff as a line that could not be opened at first.
  log_.line(fmt::format("line {} lost: {}", spec_.name, fault));
  close(fmt::format("line {} lost: {}", spec_.name, fault));
  return false;
}

void LineWorker::run() {
  auto backoff = std::chrono::seconds(1);
  bool isOpen = false;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!isOpen) {
      lock.unlock();
      isOpen = open();
      lock.lock();
      if (!isOpen) {
        wake_.wait_for(lock, backoff, [&] { return stop_; });
        backoff = std::min(backoff * 2, kLongestBackoff);
        // Commands that came meanwhile get their answer.
        while (runNextCommand(lock)) {
        }
        continue;
      }
      backoff = std::chrono::seconds(1);
    }
    // Commands run between cycles, one exchange at a time on the wire.
    if (runNextCommand(lock)) {
      lock.unlock();
      isOpen = keepOpen();
      lock.lock();
      if (!isOpen) wake_.wait_for(lock, kReopenAfter, [&] { return stop_; });
      continue;
    }
    DeviceRun* next = nullptr;
    for (auto& d : devices_) {
      if (next == nullptr || d->due < next->due) next = d.get();
    }
    const auto now = Clock::now();
    if (next->due > now) {
      wake_.wait_until(lock, next->due, [&] { return stop_ || !commands_.empty(); });
      continue;
    }
    lock.unlock();
    cycle(*next);
    const auto after = Clock::now();
    if (next->probing) {
      next->due = after + next->probePause;
    } else {
      next->due += std::chrono::milliseconds(next->spec.intervalMs);
      if (next->due < after) next->due = after;
    }
    if (after >= next->statsDue) {
      publishStats(*next);
      next->statsDue = after + std::chrono::seconds(statsIntervalS_);
    }
    isOpen = keepOpen();
    lock.lock();
    if (!isOpen) wake_.wait_for(lock, kReopenAfter, [&] { return stop_; });
  }
  lock.unlock();
  final_ = true;
  close(stopCause_);
}

}  // namespace qz::gateway
