// What the driver fuzz targets share: calls by name with the failure policy
// of run-time members checked, and the rules every command must keep.
#pragma once

#include <memory>
#include <vector>

#include "FuzzHost.h"
#include "frame/DevObj.h"

namespace qz::fuzz {

// A run-time member called by name: nothing may escape it.
inline Value CallRunTime(DevObj& object, std::string_view name, std::vector<Value> args) {
  try {
    return object.invoke(name, CallKind::Method, args);
  } catch (...) {
    Broken("a failure escaped a run-time member", __FILE__, __LINE__);
  }
}

// A property write as the host makes it; a value the property cannot hold
// fails to the host as a HostError, which is allowed there.
inline void PutProperty(DevObj& object, std::string_view name, Value value) {
  std::vector<Value> args{std::move(value)};
  try {
    object.invoke(name, CallKind::PropertyPut, args);
  } catch (const HostError&) {
  }
}

// The host of one input: a parent device whose answers come from the input
// (a modem parent when `modem`), and the SavObj and DatObj that name it.
struct Host {
  std::shared_ptr<FuzzParent> parent;
  std::shared_ptr<FuzzSavObj> sav;
  std::shared_ptr<FuzzDatObj> dat;
  Value savObj;
  Value datObj;

  Host(FuzzedDataProvider& in, bool modem)
      : parent(std::make_shared<FuzzParent>(in, modem)),
        sav(std::make_shared<FuzzSavObj>(in)),
        dat(std::make_shared<FuzzDatObj>(in)),
        savObj(ObjectRef(sav)),
        datObj(ObjectRef(dat)) {
    sav->parent = parent;
    dat->parent = parent;
  }
};

// The device's bus address, mostly 1, written by name and told to the parent.
inline std::int32_t PutDevNumber(FuzzedDataProvider& in, DevObj& object, FuzzParent& parent) {
  const std::int32_t devNumber = Pick<std::int32_t>(
      in, {1, in.ConsumeIntegralInRange<std::int32_t>(-2, 300), AnyInt32(in, -2, 300)});
  PutProperty(object, "DevNumber", Value(devNumber));
  parent.baseAddress = devNumber;
  return devNumber;
}

// The qz46_phone settings: the telephone number (told to the parent), the
// input range and the setpoint.
inline void PutModemSettings(FuzzedDataProvider& in, DevObj& object, FuzzParent& parent) {
  parent.phone = in.ConsumeRandomLengthString(20);
  PutProperty(object, "StrPhone", Value(parent.phone));
  PutProperty(object, "InputRange", Value(AnyInt32(in, 0, 12)));
  PutProperty(object, "Setpoint", Value(AnyInt32(in, 0, 3)));
}

// A cycle's channel array: mostly the one the host sizes for the device (a
// wrong one costs every store of every cycle a raised error, and the input's
// cycles are better spent on replies), else one of up to `longest` elements
// or any value at all.
inline Value AnyChannelArray(FuzzedDataProvider& in, std::size_t channels, std::size_t longest) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1:
    case 2:
    case 3:
      return MakeArray(channels);
    case 4:
      return MakeArray(in.ConsumeIntegralInRange<std::size_t>(0, longest));
    default:
      return AnyValue(in);
  }
}

// The host (or a script) left something in a channel between two cycles.
inline void Scribble(FuzzedDataProvider& in, const Value& dat) {
  const auto* arr = dat.get<ArrayRef>();
  if (arr == nullptr || !*arr || (*arr)->size() == 0) return;
  const auto i = in.ConsumeIntegralInRange<std::size_t>(0, (*arr)->size() - 1);
  (*arr)->store(i, AnyValue(in));
}

// The channel values as they stand, or nothing when `dat` is not an array.
inline std::vector<Value> Channels(const Value& dat) {
  std::vector<Value> out;
  if (const auto* arr = dat.get<ArrayRef>(); arr != nullptr && *arr) {
    out.reserve((*arr)->size());
    for (std::size_t i = 0; i < (*arr)->size(); ++i) out.push_back((*arr)->load(i));
  }
  return out;
}

inline bool IsDivisor(double d) {
  return d == 1 || d == 10 || d == 100 || d == 1000;
}

// A command's result and exchanges: results only 0, 1, 2 and -1; nothing
// sent for 1 and 2; 0 only after an accepted reply, which ends the tries;
// -1 after nothing sent or after every try failed; every try the same frame;
// READ results stored (four of them) exactly when the READ succeeded.
inline void CheckCommand(const Value& result, const std::vector<ExchangeSeen>& exchanges,
                         std::size_t readTries, std::size_t writeTries, std::size_t stores) {
  QZ_REQUIRE(result.kind() == ValueKind::Int32);
  const std::int32_t r = *result.get<std::int32_t>();
  QZ_REQUIRE(r == 0 || r == 1 || r == 2 || r == -1);
  const std::size_t n = exchanges.size();
  for (const auto& e : exchanges) QZ_REQUIRE(e.request == exchanges.front().request);
  const bool read = n > 0 && exchanges.front().request[2] == 0x52;
  const std::size_t tries = read ? readTries : writeTries;
  QZ_REQUIRE(n <= tries);
  for (std::size_t i = 0; i + 1 < n; ++i) QZ_REQUIRE(!exchanges[i].accepted);
  if (r == 1 || r == 2) QZ_REQUIRE(n == 0);
  if (r == 0) QZ_REQUIRE(n > 0 && exchanges.back().accepted);
  if (r == -1) QZ_REQUIRE(n == 0 || (n == tries && !exchanges.back().accepted));
  QZ_REQUIRE(stores == (r == 0 && read ? 4U : 0U));
}

}  // namespace qz::fuzz
