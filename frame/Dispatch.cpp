/*
 * Compares member names and forwards a call to a held object, refusing an empty reference before
 * anything is invoked.
 */
#include "frame/Dispatch.h"

#include <string>

namespace qz {

namespace {
// Bytes outside A to Z, including those of multi-byte characters, pass unchanged; 'Q' becomes 'q'.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

Value Call(const ObjectRef& target, std::string_view name, std::span<Value> args, CallKind kind,
           std::uint32_t byValue) {
  // An unset object is reported as HostRaised, so it cannot be mistaken for a missing member.
  if (!target) {
    throw HostError(ErrorKind::HostRaised,
                    "object variable not set: cannot call " + std::string(name));
  }
  return target->invokeWithModes(name, kind, args, byValue);
}

Value Call(const Value& target, std::string_view name, std::span<Value> args, CallKind kind,
           std::uint32_t byValue) {
  return Call(ToObject(target), name, args, kind, byValue);
}

}  // namespace qz
