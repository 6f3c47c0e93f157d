// A QZ34M device on a simulated serial line.
#pragma once

#include "DeviceRig.h"
#include "qz34m/Qz34mDevObj.h"

namespace qz::qz34m::testing {

struct Rig : qz::testing::DeviceRig<Qz34mDevObj> {
  explicit Rig(int loops = 6, std::int32_t firstAddress = 1)
      : DeviceRig(sim::Line::Serial, {sim::Model::Qz34m, firstAddress, loops, 3}, kChannelCount) {}

  // InitNewDev, the loop count and address, then run start.
  void start(std::int16_t loops = 6, std::int32_t devNumber = 1) {
    call("InitNewDev", {host.savObj});
    put("设置回路", Value(std::int32_t{loops}));
    put("DevNumber", Value(devNumber));
    initDevRun();
  }
};

}  // namespace qz::qz34m::testing
