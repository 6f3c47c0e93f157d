/*
 * Plays the host side of a driver under fuzzing: a data object, a save object and a parent device
 * whose answers are drawn from the fuzz input. Each `invoke` matches the member by name, checks
 * the arguments the driver passed, then picks an outcome: a plausible answer, an arbitrary value,
 * a raised error or, for some members, a missing-member error. Answers also go back through
 * `args`, which the driver passes by reference. The parent's `exchange` checks the request frame,
 * builds a reply and records whether the driver ought to accept it, so that a command's result can
 * be judged afterwards. The parent's `baseAddress` and, for a modem, `phone` must match the
 * driver's settings before an exchange.
 */
#include "FuzzHost.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "frame/HostError.h"

namespace qz::fuzz {

namespace {

// Reads two bytes, low byte first: 0x34 then 0x12 gives 0x1234. The caller must make sure that `at
// + 1` is still inside the buffer.
std::uint32_t Word(const std::uint8_t* b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8U);
}

// Being noreturn, this and `Missing` can end a switch case without a break; control cannot run on
// into the next case.
[[noreturn]] void Raise(std::string_view what) {
  throw HostError(ErrorKind::HostRaised, "host error in " + std::string(what));
}

[[noreturn]] void Missing(std::string_view what) {
  throw HostError(ErrorKind::MemberMissing, "no member " + std::string(what));
}

// ParentDev as a host answers it: the parent, an error, Nothing or something
// that is not an object at all.
Value ParentDevAnswer(FuzzedDataProvider& in, const ObjectRef& parent) {
  // Drawn anew at each call, so the same object can give the parent once and Nothing or an error
  // the next time.
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return Value(parent);
    case 1:
      Raise("ParentDev");
    case 2:
      return Value(ObjectRef());
    default:
      return AnyValue(in);
  }
}

}  // namespace

// Ends the process rather than throwing, because an exception could be swallowed by a catch block
// on the way out and the broken rule would go unnoticed. `CallRunTime` also relies on this not
// returning.
void Broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what);
  std::abort();
}

// Mixes the useful range with the edges of the type: one case in four stays within `lo` to `hi`,
// both included, one is any value, and the last two lie within 8 of the maximum or the minimum.
// Callers must therefore expect values outside their range.
std::int32_t AnyInt32(FuzzedDataProvider& in, std::int32_t lo, std::int32_t hi) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegralInRange<std::int32_t>(lo, hi);
    case 1:
      return in.ConsumeIntegral<std::int32_t>();
    case 2:
      return std::numeric_limits<std::int32_t>::max() -
             in.ConsumeIntegralInRange<std::int32_t>(0, 8);
    default:
      return std::numeric_limits<std::int32_t>::min() +
             in.ConsumeIntegralInRange<std::int32_t>(0, 8);
  }
}

Value AnyValue(FuzzedDataProvider& in) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0:
      return {};
    case 1:
      return Value(in.ConsumeIntegral<std::int16_t>());
    case 2:
      return Value(in.ConsumeIntegral<std::int32_t>());
    case 3:
      return Value(in.ConsumeFloatingPoint<double>());
    case 4:
      // Doubles that are awkward to convert: not finite, far too large, negative zero, halves that
      // test rounding, and values just past an integer limit, such as 2147483647.5.
      return Value(Pick<double>(in, {std::nan(""), kInf, -kInf, 1e300, -0.0, 0.5, 2.5, 22.0, 23.0,
                                     65535.5, -32768.5, 2147483647.5}));
    case 5:
      return Value(in.ConsumeBool());
    case 6:
      return Value(in.ConsumeRandomLengthString(16));
    case 7:
      return Value(ObjectRef());
    case 8:
      return MakeArray(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    case 9:
      return Value(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 12)));
    case 10:
      return Value(Int32Array(in.ConsumeIntegralInRange<std::size_t>(0, 8),
                              in.ConsumeIntegral<std::int32_t>()));
    default:
      // Tenths from -4000.0 to 7000.0, so ordinary fractional readings turn up as well as
      // extremes.
      return Value(static_cast<double>(in.ConsumeIntegralInRange<int>(-40000, 70000)) / 10.0);
  }
}

// Stricter than a numeric comparison: an Int16 0 and an Int32 0 differ because their kinds do. The
// kind check also guarantees that `b` holds a double when `a` does.
bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.get<double>()) {
    // Comparing bits makes a NaN equal to an identical NaN and keeps -0.0 apart from 0.0, both of
    // which `==` would get the other way round.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.get<double>());
  }
  return a == b;
}

// Adds the four data words and the bus address, and compares the low 16 bits with the word at 8. A
// negative address wraps: four zero words and address -1 need 0xFFFF. Reads ten bytes, so the
// caller checks the size first.
bool ReplyChecksumRight(const std::uint8_t* reply, std::int64_t address) {
  const std::int64_t sum =
      std::int64_t{Word(reply, 0)} + Word(reply, 2) + Word(reply, 4) + Word(reply, 6) + address;
  return (static_cast<std::uint64_t>(sum) & 0xFFFFU) == Word(reply, 8);
}

// ---- DatObj ----

Value FuzzDatObj::invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  if (NamesEqual(name, "ParentDev")) return ParentDevAnswer(in_, parent);
  if (NamesEqual(name, "GetValueFromName")) {
    QZ_REQUIRE(args.size() == 2);
    QZ_REQUIRE(args[0].kind() == ValueKind::Text);
    // Counted before the outcome is drawn, so a lookup that raises or returns -1 is counted too.
    ++lookups;
    lastLookup = *args[0].get<std::string>();
    switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        args[1] = Value(static_cast<double>(in_.ConsumeIntegralInRange<int>(-100000, 100000)) / 10);
        return Value(std::int32_t{0});
      case 1:
        // The failure result leaves `args[1]` as the driver passed it.
        return Value(std::int32_t{-1});
      case 2:
        Raise(name);
      case 3:
        args[1] = AnyValue(in_);
        return Value(std::int32_t{0});
      case 4:
        args[1] = AnyValue(in_);
        return AnyValue(in_);  // a result that may not even be a number
      default:
        Missing(name);
    }
  }
  if (NamesEqual(name, "SetValueFromName")) {
    QZ_REQUIRE(args.size() == 2);
    QZ_REQUIRE(args[0].kind() == ValueKind::Text);
    QZ_REQUIRE(args[1].kind() == ValueKind::Double);  // READ hands over doubles
    // Counts attempts, not successes: `CheckCommand` expects four stores after a good READ even if
    // the host refuses some of them.
    ++stores;
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        return Value(std::int32_t{0});
      case 1:
        return Value(std::int32_t{-1});
      case 2:
        Raise(name);
      default:
        // The arguments are overwritten after they were checked, so a driver that reuses them
        // after the call meets foreign values.
        args[0] = AnyValue(in_);
        args[1] = AnyValue(in_);
        return AnyValue(in_);
    }
  }
  Missing(name);
}

// ---- SavObj ----

Value FuzzSavObj::invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  if (NamesEqual(name, "ParentDev")) return ParentDevAnswer(in_, parent);
  if (NamesEqual(name, "SetStartPos")) {
    QZ_REQUIRE(args.size() == 1);
    // The kind matters here as well as the value: an Int32 0 would not pass.
    QZ_REQUIRE(Same(args[0], Value(std::int16_t{0})));
    if (in_.ConsumeBool()) Raise(name);
    return {};
  }
  if (NamesEqual(name, "GetDat")) {
    QZ_REQUIRE(args.size() == 1);
    Value& var = args[0];
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:  // the next item, of the variable's own type
        if (var.kind() == ValueKind::Int32) {
          // Every candidate in the list is drawn before one is picked, so both draws use up input
          // even when 65534 or 65535 wins.
          var = Pick<std::int32_t>(in_, {in_.ConsumeIntegralInRange<std::int32_t>(-2, 40),
                                         in_.ConsumeIntegral<std::int32_t>(), 65534, 65535});
        } else if (var.kind() == ValueKind::Text) {
          var = in_.ConsumeRandomLengthString(32);
        } else if (const auto* table = var.get<Int32Array>()) {
          // Stored tables may be longer or shorter than the variable; a long
          // one costs every execution, so they stay below 65 items.
          const std::size_t n =
              Pick<std::size_t>(in_, {std::min<std::size_t>(table->size(), 64),
                                      in_.ConsumeIntegralInRange<std::size_t>(0, 64)});
          // `n` was taken from `table` beforehand, since `table` points into `var` and must not be
          // used once `var` is assigned below.
          Int32Array stored(n);
          for (auto& v : stored) v = in_.ConsumeIntegral<std::int32_t>();
          var = std::move(stored);
        } else {
          var = AnyValue(in_);
        }
        return {};
      case 1:
        Raise(name);
      // Returns the same empty value as a successful read, so the driver cannot tell from the
      // result that nothing was stored.
      case 2:  // nothing left: the variable stays as it was
        return {};
      case 3:  // an item of another type
        var = AnyValue(in_);
        return AnyValue(in_);
      default:
        Missing(name);
    }
  }
  Missing(name);
}

// ---- parent device ----

std::int64_t FuzzParent::addressOf(std::uint8_t wire) const {
  // Undoes the one-byte wire form, address + 0x80 cut to 8 bits, by taking the address nearest to
  // `baseAddress`. With base 1 the base byte is 0x81: wire 0x83 gives d = 2 and address 3, while
  // wire 0x80 gives d = 255, read as -1, and address 0. The full address is needed because the
  // checksums add it uncut.
  const auto baseWire = static_cast<std::uint8_t>(static_cast<std::uint64_t>(baseAddress + 0x80));
  const int d = static_cast<std::uint8_t>(wire - baseWire);
  return baseAddress + (d < 128 ? d : d - 256);
}

Value FuzzParent::invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  // Only the exchange name that fits `modem_` is answered; the other one ends in `Missing`, as for
  // a host without that member.
  if (NamesEqual(name, modem_ ? "ComOutInDatModem" : "ComOutInDat")) return exchange(args);
  if (NamesEqual(name, "RegistChild")) {
    QZ_REQUIRE(args.size() == 2);
    QZ_REQUIRE(args[0].kind() == ValueKind::Text);
    QZ_REQUIRE(args[1].kind() == ValueKind::Int32);
    ++registrations;
    switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        return Value(std::int32_t{0});
      case 1:
        Raise(name);
      default:  // by reference: the parent may leave anything behind
        args[0] = AnyValue(in_);
        args[1] = AnyValue(in_);
        return AnyValue(in_);
    }
  }
  if (NamesEqual(name, "ListenPhone")) {
    QZ_REQUIRE(args.empty());
    ++listens;
    if (in_.ConsumeBool()) Raise(name);
    return {};
  }
  if (NamesEqual(name, "InitDevRun")) {
    QZ_REQUIRE(args.size() == 2);
    if (in_.ConsumeBool()) Raise(name);
    return Value(std::int32_t{0});
  }
  Missing(name);
}

Value FuzzParent::exchange(std::span<Value> args) {
  // What the driver hands over: its 128-byte buffer with the 8-byte request
  // at the start, the count and the constants of the call site.
  QZ_REQUIRE(args.size() == (modem_ ? 7U : 6U));
  // `buffer` points into `args[0]`, so it is valid only until `args[0]` is replaced further down.
  auto* buffer = args[0].get<ByteArray>();
  QZ_REQUIRE(buffer != nullptr && buffer->size() == 128);
  QZ_REQUIRE(Same(args[1], Value(std::int32_t{8})));
  QZ_REQUIRE(Same(args[2], Value(std::int16_t{1})));
  QZ_REQUIRE(Same(args[3], Value(std::int16_t{10})));
  QZ_REQUIRE(Same(args[4], Value(std::int16_t{0})));
  QZ_REQUIRE(Same(args[5], Value(std::int16_t{modem_ ? std::int16_t{1000} : std::int16_t{300}})));
  if (modem_) QZ_REQUIRE(Same(args[6], Value(phone)));

  ExchangeSeen seen;
  // Copied now because the reply is later written over the same bytes.
  std::copy_n(buffer->begin(), 8, seen.request.begin());
  const auto& q = seen.request;
  QZ_REQUIRE(q[0] == q[1]);
  QZ_REQUIRE(q[2] == 0x52 || q[2] == 0x43);
  if (q[2] == 0x52) QZ_REQUIRE(q[4] == 0 && q[5] == 0);
  const std::int64_t address = addressOf(q[0]);
  // The request checksum covers the words at 2 and 4 plus the address, not the two address bytes
  // in front. A READ to address 1 with a zero fourth byte sums to 0x52 + 1, so its last two bytes
  // are 0x53 and 0x00.
  const std::int64_t requestSum = std::int64_t{Word(q.data(), 2)} + Word(q.data(), 4) + address;
  QZ_REQUIRE((static_cast<std::uint64_t>(requestSum) & 0xFFFFU) == Word(q.data(), 6));

  // Three of the five choices go on to a reply. The two failures are recorded before they throw,
  // so that a failed try still counts towards the number of tries.
  switch (Pick<int>(in_, {0, 0, 0, 1, 2})) {
    case 1:
      exchanges.push_back(seen);
      Raise("exchange");
    case 2:
      exchanges.push_back(seen);
      Missing("exchange");
    default:
      break;
  }

  std::vector<std::uint8_t> reply = in_.ConsumeBytes<std::uint8_t>(10);
  // The input may run out and yield fewer than ten bytes; padding with zeros keeps the indexes up
  // to 9 valid.
  reply.resize(10, 0);
  switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {  // right for the address the request went to
      reply[8] = reply[9] = 0;
      const std::int64_t sum = std::int64_t{Word(reply.data(), 0)} + Word(reply.data(), 2) +
                               Word(reply.data(), 4) + Word(reply.data(), 6) + address;
      // The sum is cut to 16 bits and stored low byte first, as `Word` reads it: words 1, 2, 3 and
      // 4 with address 1 give 11, stored as 11 and 0.
      const auto check = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum) & 0xFFFFU);
      reply[8] = static_cast<std::uint8_t>(check & 0xFFU);
      reply[9] = static_cast<std::uint8_t>(check >> 8U);
      break;
    }
    case 1:  // as the input gives it
      break;
    default:  // right, then spoilt by one
      reply[8] = static_cast<std::uint8_t>(reply[8] + 1);
      break;
  }
  // Only the first ten bytes change; the rest of the driver's buffer keeps its content.
  std::copy(reply.begin(), reply.end(), buffer->begin());

  switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      break;
    case 1: {  // a shorter array in place of the buffer
      // At most nine bytes, so this reply can never count as accepted, whatever count is reported.
      const auto n = in_.ConsumeIntegralInRange<std::size_t>(0, 9);
      args[0] = ByteArray(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
      break;
    }
    case 2: {  // a longer one holding the reply
      // More than the original 128 bytes, yet still acceptable, since only a minimum of ten is
      // asked for below.
      ByteArray longer(in_.ConsumeIntegralInRange<std::size_t>(129, 300), 0);
      std::copy(reply.begin(), reply.end(), longer.begin());
      args[0] = std::move(longer);
      break;
    }
    default:
      args[0] = AnyValue(in_);
      break;
  }

  const Value result =
      Pick<Value>(in_, {Value(std::int32_t{10}), Value(std::int32_t{9}), Value(std::int32_t{11}),
                        Value(std::int16_t{10}), Value(10.4), Value("10"), Value(std::int32_t{0}),
                        Value(std::int32_t{-1})});
  // Half of the time the count is replaced by an arbitrary value, which may not convert to a
  // number at all.
  const Value answer = in_.ConsumeBool() ? AnyValue(in_) : result;

  // The driver takes the reply exactly when the host reports 10 bytes and the
  // buffer it left holds a reply whose checksum is right for the address.
  bool ten = false;
  // A count that cannot be converted is treated as not ten; the answer itself still goes back to
  // the driver unchanged.
  try {
    ten = ToInt32(answer) == 10;
  } catch (const HostError&) {
  }
  // Fetched afresh from `args[0]`, because acceptance depends on what the driver will find there
  // and not on the reply that was built. The size test must come before the checksum, which reads
  // ten bytes.
  const auto* left = args[0].get<ByteArray>();
  seen.accepted =
      ten && left != nullptr && left->size() >= 10 && ReplyChecksumRight(left->data(), address);
  exchanges.push_back(seen);
  return answer;
}

}  // namespace qz::fuzz
