// Host objects for the fuzz targets. Every answer they give (data values,
// results, raised errors, reply bytes, replaced buffers, stored items) comes
// from the fuzzer's input, and they check what the drivers hand them. A
// broken rule aborts the run, which libFuzzer reports as a finding together
// with the input that caused it.
//
// Choices are drawn with Pick: the first choice is the well-behaved host, and
// it is what an input that has run out of bytes gets, so a seed made of a
// command text alone exercises the good road.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame/Dispatch.h"

namespace qz::fuzz {

[[noreturn]] void Broken(const char* what, const char* file, int line);

}  // namespace qz::fuzz

// Aborts with the broken rule when `cond` does not hold.
#define QZ_REQUIRE(cond) ((cond) ? void(0) : ::qz::fuzz::Broken(#cond, __FILE__, __LINE__))

namespace qz::fuzz {

// One of `choices`; the first when the input is used up.
template <class T>
T Pick(FuzzedDataProvider& in, std::initializer_list<T> choices) {
  const auto i = in.ConsumeIntegralInRange<std::size_t>(0, choices.size() - 1);
  return *(choices.begin() + static_cast<std::ptrdiff_t>(i));
}

// A value of any kind a host might hand over or leave behind.
Value AnyValue(FuzzedDataProvider& in);
// A 32-bit integer, mostly small, sometimes at the edges.
std::int32_t AnyInt32(FuzzedDataProvider& in, std::int32_t lo, std::int32_t hi);

// Two values are the same when they have the same kind and the same content;
// doubles compare by bit pattern, so a NaN left in place is "unchanged".
bool Same(const Value& a, const Value& b);

// The instrument's reply checksum: the four little-endian words at
// 0, 2, 4 and 6 plus the address, modulo 65536, against the word at 8.
bool ReplyChecksumRight(const std::uint8_t* reply, std::int64_t address);

// The host's data objects: look-ups answer a value, -1, a strange result or
// an error; stores are counted and may fail the same ways.
class FuzzDatObj final : public Dispatch {
 public:
  explicit FuzzDatObj(FuzzedDataProvider& in) : in_(in) {}
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;

  ObjectRef parent;  // what ParentDev answers when it answers well
  std::size_t lookups = 0;
  std::size_t stores = 0;
  std::string lastLookup;

 private:
  FuzzedDataProvider& in_;
};

// The device's stored settings: ParentDev, SetStartPos and GetDat, each
// answering well, failing, or leaving an item of another type.
class FuzzSavObj final : public Dispatch {
 public:
  explicit FuzzSavObj(FuzzedDataProvider& in) : in_(in) {}
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;

  ObjectRef parent;

 private:
  FuzzedDataProvider& in_;
};

struct ExchangeSeen {
  std::array<std::uint8_t, 8> request{};
  bool accepted = false;  // what the driver must make of the answer
};

// A parent device on a serial line (ComOutInDat) or a modem
// (ComOutInDatModem). It checks every request frame against the address it
// belongs to and answers with fuzzer-chosen reply bytes, a valid, given or
// spoilt checksum, a buffer kept, shortened, lengthened or replaced, and a
// result of any kind, or raises; it records whether the driver must accept
// the reply.
class FuzzParent final : public Dispatch {
 public:
  FuzzParent(FuzzedDataProvider& in, bool modem) : in_(in), modem_(modem) {}
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;

  // The address of the device; the frames of other loops differ from it by
  // -128..127 in the address byte.
  std::int64_t baseAddress = 1;
  std::string phone;  // the number the modem variant must pass
  std::vector<ExchangeSeen> exchanges;
  std::size_t registrations = 0;
  std::size_t listens = 0;

  // The full address a request's address byte stands for.
  [[nodiscard]] std::int64_t addressOf(std::uint8_t wire) const;

 private:
  Value exchange(std::span<Value> args);

  FuzzedDataProvider& in_;
  bool modem_;
};

}  // namespace qz::fuzz
