// One device driven exactly as the host runtime drives it: created, then
// every member called by name through the member table, with simulated
// stored settings and data objects and a parent device that owns the line
// (simulated, serial or modem).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/DevObj.h"
#include "frame/Stats.h"
#include "frame/Trace.h"
#include "host/kinds/Kinds.h"
#include "sim/SimHost.h"

namespace qz::runner {

using kinds::DeviceKind;

struct DeviceConfig {
  DeviceKind kind = DeviceKind::Qz34m;
  std::int32_t address = 1;
  std::int32_t loops = 6;       // QZ34M
  std::int32_t setpoint = 1;    // decimal places
  std::int32_t inputRange = 0;  // QZ46: 0 and 1 are sensor inputs
  std::string phone;            // QZ46

  bool operator==(const DeviceConfig&) const = default;
};

struct Channel {
  std::int16_t type = 0;  // 1 on/off, 2 numeric
  std::string name;       // the driver's text, or the tag the plant gave it
  // Where it lies in the driver's map (a published selection keeps it).
  std::size_t index = 0;
  // The driver's own text when the plant renamed the channel; "" otherwise.
  std::string description{};
  // What the value is, and its unit ("" for none), for the plant's tools.
  kinds::Quantity quantity = kinds::Quantity::Plain;
  std::string unit{};
  // The first operand of the WRITE that sets it; "" for a channel that the
  // plant's tools do not write (kinds::ChannelMeaning).
  std::string writeOperand{};
};

struct Cycle {
  std::int64_t number = 0;
  std::int32_t code = -1;  // parameter code of the last frame sent, -1 for none
  std::int32_t status = 0;
  std::vector<Value> values;
  std::vector<std::int64_t> refreshed;  // cycle that last stored each channel, 0 for never
};

struct Stored {
  std::string name;
  Value value;
};

struct CommandOutcome {
  std::string command;
  std::int32_t result = 0;
  std::vector<Stored> stored;  // data objects the command wrote, in order
  // What went wrong while it ran, in order, as far as the runner sees it:
  // each step the device skipped ("resolve operand 2: unknown data object")
  // and each exchange that failed ("address 1: host-result 0, no reply").
  // A device given as an object (through COM) shows its exchanges only.
  std::vector<std::string> trouble;
};

// The parent device as the runner sees it: forwards every call and notes the
// code byte of each request frame.
//
// Watching, it also keeps what the device's own link would keep of each
// exchange (ComOutInDat, ComOutInDatModem): it times the call, judges its
// outcome from the parent's result and the reply bytes left in the buffer by
// the link's own rules, counts it in its statistics and reports it to a
// trace. That is how the runner sees the exchanges of a device whose link it
// cannot reach, such as a component called through COM. Visible from here:
// ok, host-result, bad-reply, short-buffer, and no-parent when the line
// raised; not visible: a device that finds no parent at all, skipped steps
// and run starts, which never reach the parent.
class TapParent final : public Dispatch {
 public:
  explicit TapParent(ObjectRef line) : line_(std::move(line)) {}
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;
  Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                        std::uint32_t byValue) override;
  [[nodiscard]] std::int32_t lastCode() const { return lastCode_; }
  [[nodiscard]] const ObjectRef& line() const { return line_; }

  // Keeps statistics of the exchanges from now on; `clock` must outlive this.
  void watch(const Clock* clock = &SystemClock()) { clock_ = clock; }
  // The statistics kept while watching, or nullptr.
  [[nodiscard]] const LinkStats* stats() const { return clock_ != nullptr ? &stats_ : nullptr; }
  // Where each watched exchange is reported, under the device's `label`;
  // nullptr for nowhere. The sink must outlive this or be detached.
  void setTrace(TraceSink* sink, std::string label);
  // The device is called anew (a cycle, a command): a request sent again
  // right after its failure within one call counts as its next try.
  void newCall() { last_.clear(); }

 private:
  Value exchange(std::string_view name, CallKind kind, std::span<Value> args,
                 std::uint32_t byValue);

  ObjectRef line_;
  std::int32_t lastCode_ = -1;
  const Clock* clock_ = nullptr;
  LinkStats stats_;
  TraceSink* sink_ = nullptr;
  std::string label_;
  std::vector<std::uint8_t> last_;  // the last request of this call, empty after success
  int lastTry_ = 0;
};

class DeviceRunner {
 public:
  // `line`: the parent device that owns the line.
  DeviceRunner(DeviceKind kind, ObjectRef line);
  // The same with the device object given, e.g. a registered component
  // called through its automation interface; device() is then null.
  DeviceRunner(DeviceKind kind, ObjectRef line, ObjectRef object);
  // The channel array refers to this object's cycle counter: it stays put.
  DeviceRunner(const DeviceRunner&) = delete;
  DeviceRunner& operator=(const DeviceRunner&) = delete;

  [[nodiscard]] DeviceKind kind() const { return kind_; }
  [[nodiscard]] const std::shared_ptr<DevObj>& device() const { return device_; }
  // The exchange statistics: the linked device's own, or with a given
  // device object those the parent device keeps of what passes through it.
  [[nodiscard]] const LinkStats* exchangeStats() const;
  // Reports each exchange under `label` to `sink` (nullptr: stop): the
  // linked device's own trace, or what the parent device sees.
  void setTrace(TraceSink* sink, std::string label);
  [[nodiscard]] sim::SimSavObj& savObj() { return *sav_; }
  [[nodiscard]] sim::SimDatObj& datObj() { return *dat_; }

  // By name, as the host calls.
  Value call(std::string_view name, std::vector<Value> args = {});
  Value get(std::string_view name);
  void put(std::string_view name, Value value);
  // The device's own name, as its GetDevName returns it.
  std::string name();

  // InitNewDev, then the settings written as properties.
  void configure(const DeviceConfig& config);
  std::vector<Channel> channels();
  std::int32_t start();    // InitDevRun
  const Cycle& collect();  // one CollectDevDat
  CommandOutcome command(const std::string& text);
  [[nodiscard]] const Cycle& lastCycle() const { return cycle_; }

 private:
  // Where the device, or the parent device, reports from now on.
  void attachTrace(TraceSink* sink, const std::string& label);

  DeviceKind kind_;
  std::int32_t loops_ = 0;  // as configured: the loops it polls
  std::shared_ptr<DevObj> device_;
  ObjectRef object_;  // what is called by name: device_ or the given object
  std::shared_ptr<TapParent> parent_;
  std::shared_ptr<sim::SimSavObj> sav_;
  std::shared_ptr<sim::SimDatObj> dat_;
  std::size_t count_ = 0;
  Value dat_array_;
  Cycle cycle_;
  TraceSink* trace_ = nullptr;  // the trace asked for with setTrace
  std::string traceLabel_;
};

[[nodiscard]] const char* KindName(DeviceKind kind);
// The device's own object, without COM: what the DLL would create.
std::shared_ptr<DevObj> MakeDevice(DeviceKind kind);

}  // namespace qz::runner
