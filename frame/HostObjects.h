// Typed helpers for the host operations the components call on the host's
// objects (stored settings `SavObj`, data objects `DatObj`, the parent
// device), with the argument orders, types and constants the host expects.
// Each raises HostError when the call fails; callers decide whether to
// carry on.
#pragma once

#include <cstdint>
#include <string>

#include "frame/Dispatch.h"
#include "frame/Trace.h"

namespace qz::host {

// Finds the parent device: `ParentDev` of `savObj`, and only when that read
// fails, `ParentDev` of `datObj`. A read that succeeds with no object still
// counts as found (the result is empty). When both reads fail, `parent` keeps
// what it held. Never raises; returns whether one of the reads succeeded.
bool LookupParent(const Value& savObj, const Value& datObj, ObjectRef& parent) noexcept;
// As above, and a lookup that failed on both objects is reported to `trace`
// as a skipped step.
bool LookupParent(const Value& savObj, const Value& datObj, ObjectRef& parent,
                  const TraceTarget& trace) noexcept;

// SavObj.SetStartPos(0): the next GetDat yields the first stored item.
void SetStartPos(const Value& savObj);
// SavObj.GetDat(var): `var` receives the next stored item of its type. On
// failure `var` keeps its value. An array variable keeps its size.
void GetDat(const Value& savObj, std::int32_t& var);
void GetDat(const Value& savObj, std::string& var);
void GetDat(const Value& savObj, Int32Array& var);

// DatObj.GetValueFromName(name, value): -1 when no data object has that name.
std::int32_t GetValueFromName(const Value& datObj, std::string& name, Value& value);
// DatObj.SetValueFromName(name, value); the result is not used.
void SetValueFromName(const Value& datObj, std::string& name, Value& value);

// Constants of the exchange call sites.
inline constexpr std::int16_t kExchangeMode = 1;
inline constexpr std::int16_t kReplyBytes = 10;
inline constexpr std::int16_t kExchangeFlags = 0;
inline constexpr std::int16_t kSerialTimeout = 300;
inline constexpr std::int16_t kModemTimeout = 1000;

// parent.ComOutInDat(buffer, count, 1, 10, 0, 300): the buffer (a byte array)
// goes by reference and comes back with whatever the host left in it.
// Returns the host's result converted to a 32-bit integer.
std::int32_t ComOutInDat(const ObjectRef& parent, Value& buffer, std::int32_t count);
// parent.ComOutInDatModem(buffer, count, 1, 10, 0, 1000, phone).
std::int32_t ComOutInDatModem(const ObjectRef& parent, Value& buffer, std::int32_t count,
                              const std::string& phone);

// parent.RegistChild(text, number), both by reference: what the parent
// leaves in them comes back to the caller's variables.
void RegistChild(const ObjectRef& parent, std::string& text, std::int32_t& number);
// parent.ListenPhone().
void ListenPhone(const ObjectRef& parent);
// parent.InitDevRun(savObj, datObj), passing the caller's references on.
void ParentInitDevRun(const ObjectRef& parent, Value& savObj, Value& datObj);

}  // namespace qz::host
