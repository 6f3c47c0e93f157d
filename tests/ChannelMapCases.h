// Cases of the channel map that hold alike for every instrument driver; each
// driver's tests run them with their own rig (one program per driver: the
// drivers' identity tables do not link into one program under mingw-w64).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "frame/HostError.h"
#include "frame/Value.h"

namespace qz::testing {

// GetChlType writes Dat(0) before msg(0): a msg that is no array fails the
// call after the status channel's type was stored; a Dat that is no array
// fails it before anything was written.
template <class Rig>
void ExpectEachArrayReachedOnlyWhenItsFirstStoreComes() {
  const struct {
    const char* what;
    bool datIsArray;
    std::int16_t expectedDat0;  // 0: Dat is no array
  } rows[] = {
      {"msg is no array", true, 1},
      {"Dat is no array", false, 0},
  };
  for (const auto& row : rows) {
    Rig r;
    r.put("DevNumber", Value(std::int32_t{1}));
    Value dat = row.datIsArray ? MakeArray(70) : Value(std::int32_t{7});
    Value msg = row.datIsArray ? Value("not an array") : MakeArray(70);
    EXPECT_THROW(r.call("GetChlType", {dat, msg}), HostError) << row.what;
    if (row.datIsArray) {
      EXPECT_EQ(ArrayOf(dat).load(0), Value(row.expectedDat0)) << row.what;
      EXPECT_TRUE(ArrayOf(dat).load(1).empty()) << row.what;
    } else {
      EXPECT_TRUE(ArrayOf(msg).load(0).empty()) << row.what;
    }
  }
}

}  // namespace qz::testing
