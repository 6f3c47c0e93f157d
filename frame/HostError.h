// The one error type of the component frame: a failed call to or from the host.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qz {

enum class ErrorKind : std::uint8_t {
  MemberMissing,  // the object has no member of that name
  HostRaised,     // the host (or the object) raised an error inside the call
  TypeMismatch,   // a value cannot be converted to the type asked for
  Overflow,       // a number does not fit the integer type asked for
  OutOfRange,     // an array index outside the array
  BadArgCount,    // a member called with the wrong number of arguments
};

class HostError : public std::runtime_error {
 public:
  HostError(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  [[nodiscard]] ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace qz
