// What both drivers' GetChlType share: the order in which the host's two
// arrays are reached.
#include <gtest/gtest.h>

#include <functional>

#include "DeviceRig.h"
#include "qz34m/Qz34mDevObj.h"
#include "qz46_phone/Qz46DevObj.h"

namespace qz {
namespace {

// GetChlType of a device whose DevNumber is 1, on the arrays given.
using ChannelMapCall = std::function<Value(Value dat, Value msg)>;

template <class Device>
ChannelMapCall CallOn(sim::Line line, sim::InstrumentConfig config, std::int32_t channels) {
  return [=](Value dat, Value msg) {
    testing::DeviceRig<Device> r(line, config, static_cast<std::size_t>(channels));
    r.put("DevNumber", Value(std::int32_t{1}));
    return r.call("GetChlType", {std::move(dat), std::move(msg)});
  };
}

TEST(DriverChannelMap, EachArrayIsReachedOnlyWhenItsFirstStoreComes) {
  const ChannelMapCall qz34m = CallOn<qz34m::Qz34mDevObj>(
      sim::Line::Serial, {sim::Model::Qz34m, 1, 6, 3}, qz34m::kChannelCount);
  const ChannelMapCall qz46 =
      CallOn<qz46::Qz46DevObj>(sim::Line::Modem, {sim::Model::Qz46, 1, 1, 5}, qz46::kChannelCount);
  // Dat(0) is written before msg(0): a msg that is no array fails the call
  // after the status channel's type was stored; a Dat that is no array fails
  // it before anything was written.
  const struct {
    const char* what;
    const ChannelMapCall& getChlType;
    bool datIsArray;
    std::int16_t expectedDat0;  // 0: Dat is no array
  } rows[] = {
      {"QZ34M: msg is no array", qz34m, true, 1},
      {"QZ34M: Dat is no array", qz34m, false, 0},
      {"qz46_phone: msg is no array", qz46, true, 1},
      {"qz46_phone: Dat is no array", qz46, false, 0},
  };
  for (const auto& row : rows) {
    Value dat = row.datIsArray ? MakeArray(70) : Value(std::int32_t{7});
    Value msg = row.datIsArray ? Value("not an array") : MakeArray(70);
    EXPECT_THROW(row.getChlType(dat, msg), HostError) << row.what;
    if (row.datIsArray) {
      EXPECT_EQ(ArrayOf(dat).load(0), Value(row.expectedDat0)) << row.what;
      EXPECT_TRUE(ArrayOf(dat).load(1).empty()) << row.what;
    } else {
      EXPECT_TRUE(ArrayOf(msg).load(0).empty()) << row.what;
    }
  }
}

}  // namespace
}  // namespace qz
