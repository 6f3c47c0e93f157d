// What the driver fuzz targets share: calls by name with the failure policy
// of run-time members checked, and the rules every command must keep.
#pragma once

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
