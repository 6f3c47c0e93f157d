// The command interpreter: READ and WRITE of one instrument parameter by its
// code, over the modem.
#include <cmath>

#include "link/CommandText.h"
#include "link/Devbas.h"
#include "qz46_phone/Qz46DevObj.h"

namespace qz::qz46 {

namespace {

constexpr std::int32_t kUnparsable = 2;
constexpr std::int32_t kNoParameter = 1;
constexpr std::int32_t kFailed = -1;
constexpr double kWriteLimit = 9999;

bool IsWhole(double x) {
  return std::isfinite(x) && std::floor(x) == x;
}
bool OneOf(double code, std::initializer_list<double> codes) {
  for (double c : codes) {
    if (code == c) return true;
  }
  return false;
}
// Codes 26, 28, 30, ... carry decimal places like the alarm settings.
bool EvenFrom26(double code) {
  return code - 26 >= 0 && std::fmod(code - 26, 2) == 0;
}

// Resolves one operand to a finite number: false when the host cannot
// supply it, it raised, or it is not a number.
bool Resolve(const Value& datObj, const std::string& operand, double& out) {
  return ResumeNext([&] {
    Value slot;
    if (devbas::GetOperandValue(datObj, operand, slot, devbas::OperandDialect::Qz46) != 0) {
      throw HostError(ErrorKind::HostRaised, "unknown data object");
    }
    out = ToDouble(slot);
    if (!std::isfinite(out)) throw HostError(ErrorKind::Overflow, "not a finite number");
  });
}

// The value a WRITE sends for `code` (rows W1 to W4, first match wins).
double WriteValue(double code, double v, double divisor, bool specAbove22) {
  const double limited = v > kWriteLimit ? kWriteLimit : v;
  if (OneOf(code, {1, 2, 13, 14})) return specAbove22 ? limited * divisor : limited;
  if (OneOf(code, {0, 7, 16, 22}) || (code >= 3 && code <= 5)) return limited * divisor;
  if (IsWhole(code)) return EvenFrom26(code) ? v * divisor : v;
  return limited;
}

// The parameter value a READ stores for `code` (rows R1 to R5).
double ReadValue(double code, double p, double divisor, bool specAbove22) {
  if (OneOf(code, {1, 2, 13, 14})) return specAbove22 ? p / divisor : p;
  if (OneOf(code, {0, 7, 16}) || (code >= 3 && code <= 5)) return p / divisor;
  if (code == 86) return p;
  if (IsWhole(code)) return EvenFrom26(code) ? p / divisor : p;
  return p;
}

}  // namespace

std::int32_t Qz46DevObj::RunDevCommand(Value& datObj, const std::string& cmd) {
  devbas::CommandParts parts;
  if (!devbas::SplitCommand(cmd, parts)) return kUnparsable;
  const bool read = parts.head == devbas::CommandHead::Read;
  const std::int32_t refused = read ? kNoParameter : kFailed;

  double code = 0;
  if (!Resolve(datObj, parts.operands[0], code)) return refused;
  double v = 0;
  if (!read && !Resolve(datObj, parts.operands[1], v)) return kFailed;
  // The frame's code byte holds 0..255: any other code would reach the
  // instrument as a different parameter.
  const double codeWhole = RoundHalfEven(code);
  if (!(codeWhole >= 0 && codeWhole <= 255)) return refused;
  const auto frameCode = static_cast<std::int32_t>(codeWhole);

  const double divisor = ScaleDivisor == 0 ? 1.0 : ScaleDivisor;
  const bool specAbove22 = InputSpec > 22;
  devbas::FrameText frame;
  if (read) {
    frame = devbas::MakeReadFrame(DevNumber_, frameCode);
  } else {
    const double w = RoundHalfEven(WriteValue(code, v, divisor, specAbove22));
    if (!devbas::FitsValueField(w)) return kFailed;
    frame = devbas::MakeWriteFrame(DevNumber_, frameCode, static_cast<std::int32_t>(w));
  }

  // A READ is tried twice, a WRITE once.
  if (devbas::SendRecvFrame(frame.view(), ParentDevice, DevNumber_, StrPhone_) != 0 &&
      (!read || devbas::SendRecvFrame(frame.view(), ParentDevice, DevNumber_, StrPhone_) != 0)) {
    return kFailed;
  }
  if (!read) return 0;

  std::array<Value, 4> values{Value(devbas::ReplyWord(0) / divisor),
                              Value(devbas::ReplyWord(2) / divisor),
                              Value(static_cast<double>(devbas::ReplyByte(4))),
                              Value(ReadValue(code, devbas::ReplyWord(6), divisor, specAbove22))};
  devbas::StoreReadTargets(datObj, parts, values);
  return 0;
}

}  // namespace qz::qz46
