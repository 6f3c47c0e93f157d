// Objects called by member name: the host's objects (SavObj, DatObj, the
// parent device), the setup page and the device objects themselves.
#pragma once

#include <span>
#include <string_view>

#include "frame/Value.h"

namespace qz {

enum class CallKind : std::uint8_t {
  Method,       // a call, or a read that may be either (VB's "obj.Name" on a late-bound object)
  PropertyGet,  // a property read
  PropertyPut,  // a property write; the new value is the last argument
};

class Dispatch {
 public:
  Dispatch() = default;
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  virtual ~Dispatch() = default;

  // Calls the member `name` (matched without regard to case). Arguments are
  // passed by reference in call order: the callee may change them, and the
  // caller sees the change. Failures raise HostError: MemberMissing when the
  // object has no such member, anything else for an error inside the call.
  virtual Value invoke(std::string_view name, CallKind kind, std::span<Value> args) = 0;

  // As invoke, telling which arguments the caller passes by value (bit i set
  // for argument i): constants such as the exchange's 1, 10, 0, 300. Objects
  // that live in this process share the caller's values either way and need
  // not care; an object across the component boundary passes those
  // arguments as plain values and the others as references.
  // `byValue` may also carry kMayRepeatByValue.
  virtual Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                                std::uint32_t byValue) {
    (void)byValue;
    return invoke(name, kind, args);
  }
};

// A flag of `byValue`, above every argument's bit: the call only hands values
// to the callee (the caller reads nothing back through its arguments) and
// doing it again leaves the callee as doing it once. Only such a call may be
// made once more with every argument by value when an object across the
// component boundary refuses references; any other refused call fails.
inline constexpr std::uint32_t kMayRepeatByValue = 1U << 31;
// The argument bits of `byValue`.
inline constexpr std::uint32_t kByValueArguments = kMayRepeatByValue - 1U;

// Name comparison as the platform does it for member names: ASCII letters
// without regard to case, every other byte exactly.
[[nodiscard]] bool NamesEqual(std::string_view a, std::string_view b);

// Calls `name` on the object held by `target`, raising HostError when the
// value holds no object.
Value Call(const Value& target, std::string_view name, std::span<Value> args,
           CallKind kind = CallKind::Method, std::uint32_t byValue = 0);
Value Call(const ObjectRef& target, std::string_view name, std::span<Value> args,
           CallKind kind = CallKind::Method, std::uint32_t byValue = 0);

}  // namespace qz
