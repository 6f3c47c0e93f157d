#include "frame/Value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace qz {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A text that spells a number as a whole (blanks around it allowed).
std::optional<double> ParseNumberText(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // from_chars takes a leading minus but no plus, so the plus is dropped first: "+5" reads as 5.
  if (text.front() == '+') text.remove_prefix(1);
  double out = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // A text read only in part is refused: "12abc" stops at the 'a', so ptr is not end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

[[noreturn]] void Mismatch(const char* target) {
  throw HostError(ErrorKind::TypeMismatch,
                  std::string("type mismatch: not convertible to ") + target);
}

}  // namespace

bool Value::isNumeric() const {
  switch (kind()) {
    case ValueKind::Int16:
    case ValueKind::Int32:
    case ValueKind::Double:
    case ValueKind::Bool:
      return true;
    default:
      return false;
  }
}

double ToDouble(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Empty:
      return 0.0;
    case ValueKind::Int16:
      return *v.get<std::int16_t>();
    case ValueKind::Int32:
      return *v.get<std::int32_t>();
    case ValueKind::Double:
      return *v.get<double>();
    case ValueKind::Bool:
      return *v.get<bool>() ? -1.0 : 0.0;
    case ValueKind::Text:
      if (auto d = ParseNumberText(*v.get<std::string>())) return *d;
      Mismatch("a number");
    default:
      Mismatch("a number");
  }
}

double RoundHalfEven(double x) {
  // Infinities and NaN have no fraction to compare and pass unchanged; the range check in ToWhole
  // refuses them later.
  if (!std::isfinite(x)) return x;
  const double down = std::floor(x);
  const double diff = x - down;
  if (diff > 0.5) return down + 1.0;
  if (diff < 0.5) return down;
  // Only an exact half gets here. floor goes towards minus infinity, so -2.5 gives down = -3,
  // which is odd, and the result is -2.
  return std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
}

namespace {
template <class Int>
Int ToWhole(const Value& v, const char* name) {
  if (v.kind() == ValueKind::Int16) return static_cast<Int>(*v.get<std::int16_t>());
  // A 32-bit value asked for as 16 bits must not be cast directly: it takes the way through double
  // below, where 40000 raises Overflow.
  if constexpr (sizeof(Int) >= 4) {
    if (v.kind() == ValueKind::Int32) return static_cast<Int>(*v.get<std::int32_t>());
  }
  const double r = RoundHalfEven(ToDouble(v));
  constexpr auto lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<Int>::max());
  // The check follows the rounding: for 16 bits 32767.4 fits, but 32767.5 becomes 32768 and
  // overflows. The negated form also catches NaN, which fails both comparisons.
  if (!(r >= lo && r <= hi)) {
    throw HostError(ErrorKind::Overflow, std::string("overflow: value does not fit ") + name);
  }
  return static_cast<Int>(r);
}
}  // namespace

std::int16_t ToInt16(const Value& v) {
  return ToWhole<std::int16_t>(v, "a 16-bit integer");
}
std::int32_t ToInt32(const Value& v) {
  return ToWhole<std::int32_t>(v, "a 32-bit integer");
}

std::string ToText(const Value& v) {
  std::array<char, 64> buf{};
  switch (v.kind()) {
    case ValueKind::Empty:
      return {};
    case ValueKind::Text:
      return *v.get<std::string>();
    case ValueKind::Bool:
      return *v.get<bool>() ? "True" : "False";
    case ValueKind::Int16:
    case ValueKind::Int32:
    case ValueKind::Double: {
      // Both integer kinds are exact as doubles, so one formatter serves all three.
      const double d = ToDouble(v);
      if (std::isnan(d)) return "NaN";
      auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
      return ec == std::errc() ? std::string(buf.data(), ptr) : std::string();
    }
    default:
      Mismatch("a text");
  }
}

ObjectRef ToObject(const Value& v) {
  // A value of kind Object may hold Nothing as well, so a null result does not prove that the
  // value was empty.
  if (v.empty()) return nullptr;
  if (const auto* obj = v.get<ObjectRef>()) return *obj;
  Mismatch("an object");
}

bool ComparesGreater(const Value& v, double limit) {
  if (v.isNumeric()) return ToDouble(v) > limit;
  if (const auto* text = v.get<std::string>()) {
    if (auto d = ParseNumberText(*text)) return *d > limit;
  }
  return false;
}

void ValueArray::checkIndex(std::size_t index) const {
  if (index >= size()) {
    throw HostError(ErrorKind::OutOfRange, "subscript out of range: index " +
                                               std::to_string(index) + " of an array of " +
                                               std::to_string(size()));
  }
}

Value VectorArray::load(std::size_t index) const {
  checkIndex(index);
  return items_[index];
}

void VectorArray::store(std::size_t index, Value value) {
  // Checked before the move, so a bad index leaves the array as it was.
  checkIndex(index);
  items_[index] = std::move(value);
}

Value MakeArray(std::size_t size) {
  return Value(ArrayRef(std::make_shared<VectorArray>(size)));
}

ValueArray& ArrayOf(const Value& v) {
  const auto* arr = v.get<ArrayRef>();
  // An array value with a null reference is refused too. The returned reference is valid only
  // while something still holds the array.
  if (arr == nullptr || !*arr) Mismatch("an array");
  return **arr;
}

}  // namespace qz
