// A device object on the simulated host, called by member name as the host
// runtime calls it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "sim/SimHost.h"

namespace qz::testing {

// The constructor builds a host for the given line and instrument, one Device, and two arrays of
// equal length for readings and messages. All calls to the device pass through invoke(), so name
// lookup, argument checks and the trapping of failures are exercised together with the device's
// own code.
template <class Device>
struct DeviceRig {
  DeviceRig(sim::Line line, sim::InstrumentConfig config, std::size_t channels)
      : host(sim::SimHost::Make(line, config)),
        object(std::make_shared<Device>()),
        dat(MakeArray(channels)),
        msg(MakeArray(channels)) {}

  sim::SimHost host;
  std::shared_ptr<Device> object;
  Value dat;
  Value msg;

  Value call(std::string_view name, std::vector<Value> args = {}) {
    return object->invoke(name, CallKind::Method, args);
  }
  Value get(std::string_view name) { return object->invoke(name, CallKind::PropertyGet, {}); }
  void put(std::string_view name, Value v) {
    std::vector<Value> args{std::move(v)};
    object->invoke(name, CallKind::PropertyPut, args);
  }
  void initDevRun() { call("InitDevRun", {host.savObj, host.datObj}); }
  // The device receives copies of dat and msg, while channel() and text() read the rig's own, so
  // its results show there only where copies of a Value refer to one array.
  std::int32_t collect() { return ToInt32(call("CollectDevDat", {Value(), dat, msg})); }
  std::int32_t command(const std::string& text) {
    return ToInt32(call("RunDevCommand", {host.datObj, Value(text)}));
  }
  [[nodiscard]] Value channel(int i) const {
    return ArrayOf(dat).load(static_cast<std::size_t>(i));
  }
  [[nodiscard]] std::string text(int i) const {
    return ToText(ArrayOf(msg).load(static_cast<std::size_t>(i)));
  }
  // Request frames sent so far, as hex text.
  [[nodiscard]] std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& r : host.parent->requests) out.push_back(ToHex(r));
    return out;
  }
};

}  // namespace qz::testing
