// A QZ34M device on the simulated host, called by member name as the host
// runtime calls it.
#pragma once

#include <vector>

#include "LinkTestSupport.h"
#include "host/sim/SimHost.h"
#include "qz34m/Qz34mDevObj.h"

namespace qz::qz34m::testing {

struct Rig {
  explicit Rig(int loops = 6, std::int32_t firstAddress = 1)
      : host(sim::SimHost::Make(sim::Line::Serial, {sim::Model::Qz34m, firstAddress, loops, 3})),
        object(std::make_shared<Qz34mDevObj>()) {}

  sim::SimHost host;
  std::shared_ptr<Qz34mDevObj> object;
  Value dat = MakeArray(kChannelCount);
  Value msg = MakeArray(kChannelCount);

  Value call(std::string_view name, std::vector<Value> args = {}) {
    return object->invoke(name, CallKind::Method, args);
  }
  Value get(std::string_view name) { return object->invoke(name, CallKind::PropertyGet, {}); }
  void put(std::string_view name, Value v) {
    std::vector<Value> args{std::move(v)};
    object->invoke(name, CallKind::PropertyPut, args);
  }
  // InitNewDev, the loop count and address, then run start.
  void start(std::int16_t loops = 6, std::int32_t devNumber = 1) {
    call("InitNewDev", {host.savObj});
    put("设置回路", Value(std::int32_t{loops}));
    put("DevNumber", Value(devNumber));
    std::vector<Value> args{host.savObj, host.datObj};
    object->invoke("InitDevRun", CallKind::Method, args);
  }
  std::int32_t collect() {
    std::vector<Value> args{Value(), dat, msg};
    return ToInt32(object->invoke("CollectDevDat", CallKind::Method, args));
  }
  std::int32_t command(const std::string& text) {
    std::vector<Value> args{host.datObj, Value(text)};
    return ToInt32(object->invoke("RunDevCommand", CallKind::Method, args));
  }
  [[nodiscard]] Value channel(int i) const {
    return ArrayOf(dat).load(static_cast<std::size_t>(i));
  }
  // Request frames sent so far, as hex text.
  [[nodiscard]] std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& r : host.parent->requests) out.push_back(qz::testing::ToHex(r));
    return out;
  }
};

}  // namespace qz::qz34m::testing
