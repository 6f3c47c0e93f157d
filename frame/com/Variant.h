// Conversions between the portable host value and the automation VARIANT,
// and the arguments of an incoming call seen as values. Windows only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "frame/Value.h"
#include "frame/com/Text.h"

namespace qz::com {

// True for VARIANT types that own nothing: overwritten or dropped without a
// VariantClear.
inline bool OwnsNothing(VARTYPE type) {
  return type == VT_EMPTY || type == VT_I2 || type == VT_I4 || type == VT_R8 || type == VT_BOOL;
}

// VARIANT (by reference or not) to Value. A one-dimensional SAFEARRAY stays
// where it is: the Value refers to it, so stores change the caller's array.
// An IDispatch becomes a RemoteObject (or the portable object it exposes).
// `scriptArrays`: a script array object (one with a "length") is taken as an
// array of values too (JScript has no SAFEARRAY of its own).
// `own`: the VARIANT is about to go away (a call's result, a reference the
// caller frees): arrays are copied instead of referred to.
Value FromVariant(const VARIANT& v, bool scriptArrays = false, bool own = false);
// Value to a new VARIANT that the caller owns (VariantClear). Arrays are copied.
void ToVariant(const Value& value, VARIANT* out);

// A new one-dimensional array from index 0 (raises std::bad_alloc when none
// can be made), and one filled with `bytes`.
SAFEARRAY* NewArray(VARTYPE type, std::size_t n);
SAFEARRAY* NewByteArray(const ByteArray& bytes);

// Runs a member's implementation on arguments that arrive as VARIANTs: turns
// them into Values, calls, and writes changed by-reference arguments back
// into the caller's variables (arrays are changed in place already).
class ArgBridge {
 public:
  // `params`' rgvarg holds the arguments last to first.
  ArgBridge(const DISPPARAMS& params, std::size_t count, std::uint32_t scriptArrayMask);
  std::span<Value> values() { return values_; }
  void writeBack();

 private:
  // The usual few arguments live in the bridge itself: no heap per call.
  std::array<std::byte, 1024> arena_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::pmr::monotonic_buffer_resource pool_{arena_.data(), arena_.size()};
  std::pmr::vector<VARIANT*> sources_{&pool_};  // in call order
  std::pmr::vector<Value> values_{std::pmr::polymorphic_allocator<Value>(&pool_)};
  std::pmr::vector<Value> originals_{std::pmr::polymorphic_allocator<Value>(&pool_)};
};

}  // namespace qz::com
