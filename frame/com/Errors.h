// The failures of the portable core as the platform reports them: one table
// of {error kind, HRESULT, text} read in both directions, and the reporting
// of a failure to an automation caller. Windows only.
#pragma once

#include <array>
#include <new>
#include <string_view>

#include "frame/HostError.h"
#include "frame/com/Text.h"

namespace qz::com {

struct ErrorRow {
  ErrorKind kind;
  HRESULT result;
  std::string_view text;
};

// The first row of a kind gives the HRESULT and text that kind becomes; a
// later row of the same kind names another HRESULT taken as that kind. A
// HostRaised failure takes the called object's own description, or the
// kind's text and the HRESULT.
inline constexpr std::array kErrorRows{
    ErrorRow{ErrorKind::MemberMissing, DISP_E_MEMBERNOTFOUND, "member not found"},
    ErrorRow{ErrorKind::MemberMissing, DISP_E_UNKNOWNNAME, "member not found"},
    ErrorRow{ErrorKind::TypeMismatch, DISP_E_TYPEMISMATCH, "type mismatch"},
    ErrorRow{ErrorKind::BadArgCount, DISP_E_BADPARAMCOUNT, "wrong argument count"},
    ErrorRow{ErrorKind::Overflow, DISP_E_OVERFLOW, "overflow"},
    ErrorRow{ErrorKind::OutOfRange, DISP_E_BADINDEX, "subscript out of range"},
    ErrorRow{ErrorKind::HostRaised, E_FAIL, "host error"},
};

// HRESULT and text of a kind (its first row).
HRESULT ResultOf(ErrorKind kind);
std::string_view TextOf(ErrorKind kind);
inline HRESULT ResultOf(const HostError& e) {
  return ResultOf(e.kind());
}
// The error of a kind with the kind's text.
HostError ErrorOf(ErrorKind kind);
// The portable error for a failed call to an automation object.
HostError ErrorOf(HRESULT hr, const EXCEPINFO* info);
// Fills EXCEPINFO (when given) and the thread's error info; returns the HRESULT
// for an Invoke (DISP_E_EXCEPTION when EXCEPINFO was filled).
HRESULT ReportToCaller(const HostError& e, std::string_view source, EXCEPINFO* info);

// Runs the body of a function that the platform or a client calls (an
// interface member, an export): its callers' frames are not this module's,
// and a C++ exception must not unwind through them (on 32-bit Windows this
// module's unwinder does not know them and ends the process), so whatever
// escapes the body becomes a failure code here.
template <class Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace qz::com
