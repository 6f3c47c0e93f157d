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
  virtual Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                                std::uint32_t byValue) {
    (void)byValue;
    return invoke(name, kind, args);
  }
};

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
