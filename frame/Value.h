// The value the host passes to a component and receives back: the portable
// counterpart of an automation variant. Plain C++, no platform header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/HostError.h"

namespace qz {

class Dispatch;
class ValueArray;
class Value;

// A counted reference to a host object (or to a device object). Empty means
// "Nothing".
using ObjectRef = std::shared_ptr<Dispatch>;
// A host-owned one-dimensional array of values (the channel arrays `Dat` and
// `msg`). Shared: every copy of the Value refers to the same array.
using ArrayRef = std::shared_ptr<ValueArray>;
using ByteArray = std::vector<std::uint8_t>;
using Int32Array = std::vector<std::int32_t>;

enum class ValueKind : std::uint8_t {
  Empty,
  Int16,
  Int32,
  Double,
  Bool,
  Text,
  Object,
  Array,
  Bytes,
  Int32s,
};

struct Empty {
  friend bool operator==(Empty, Empty) = default;
};

class Value {
 public:
  Value() = default;
  Value(std::int16_t v) : v_(v) {}              // NOLINT(google-explicit-constructor)
  Value(std::int32_t v) : v_(v) {}              // NOLINT(google-explicit-constructor)
  Value(double v) : v_(v) {}                    // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}                      // NOLINT(google-explicit-constructor)
  Value(std::string v) : v_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  Value(ObjectRef v) : v_(std::move(v)) {}      // NOLINT(google-explicit-constructor)
  Value(ArrayRef v) : v_(std::move(v)) {}       // NOLINT(google-explicit-constructor)
  Value(ByteArray v) : v_(std::move(v)) {}      // NOLINT(google-explicit-constructor)
  Value(Int32Array v) : v_(std::move(v)) {}     // NOLINT(google-explicit-constructor)

  [[nodiscard]] ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  [[nodiscard]] bool empty() const { return kind() == ValueKind::Empty; }
  [[nodiscard]] bool isNumeric() const;

  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  [[nodiscard]] T* get() {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<Empty, std::int16_t, std::int32_t, double, bool, std::string, ObjectRef, ArrayRef,
               ByteArray, Int32Array>
      v_;
};

// Conversions the drivers rely on. Each follows the automation rules: numbers
// round with halves to the even neighbour, texts that spell a number convert,
// an empty value is 0, True is -1. Failures raise HostError (Overflow for a
// number out of range, TypeMismatch for anything that is not a number).
[[nodiscard]] double ToDouble(const Value& v);
[[nodiscard]] std::int16_t ToInt16(const Value& v);
[[nodiscard]] std::int32_t ToInt32(const Value& v);
[[nodiscard]] std::string ToText(const Value& v);
// Whole-number rounding with halves going to the even neighbour (2.5 -> 2, 3.5 -> 4).
[[nodiscard]] double RoundHalfEven(double x);
// The object held by the value; Nothing for an empty value. Anything else is a
// type mismatch.
[[nodiscard]] ObjectRef ToObject(const Value& v);

// "The value compares greater than the limit": numbers (and texts that spell
// one) compare numerically; an empty value, or anything that is not a number,
// does not compare greater. Used for the "input spec above 22" test.
[[nodiscard]] bool ComparesGreater(const Value& v, double limit);

// The array interface of the host's channel arrays. Indices start at 0; the
// size is fixed by the host. A store outside the array raises
// HostError(OutOfRange), which reaches the caller.
class ValueArray {
 public:
  ValueArray() = default;
  ValueArray(const ValueArray&) = delete;
  ValueArray& operator=(const ValueArray&) = delete;
  virtual ~ValueArray() = default;

  [[nodiscard]] virtual std::size_t size() const = 0;
  // Raises HostError(OutOfRange) outside 0..size()-1.
  [[nodiscard]] virtual Value load(std::size_t index) const = 0;
  virtual void store(std::size_t index, Value value) = 0;

 protected:
  void checkIndex(std::size_t index) const;
};

// The plain in-memory array used by the simulated host, the bench and tests.
class VectorArray final : public ValueArray {
 public:
  explicit VectorArray(std::size_t size) : items_(size) {}
  [[nodiscard]] std::size_t size() const override { return items_.size(); }
  [[nodiscard]] Value load(std::size_t index) const override;
  void store(std::size_t index, Value value) override;
  [[nodiscard]] const std::vector<Value>& items() const { return items_; }

 private:
  std::vector<Value> items_;
};

// A new host-style array of `size` empty entries, wrapped in a Value.
[[nodiscard]] Value MakeArray(std::size_t size);
// The array held by a value; raises HostError(TypeMismatch) for anything else.
[[nodiscard]] ValueArray& ArrayOf(const Value& v);

}  // namespace qz
