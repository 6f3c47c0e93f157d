// The command interpreter: READ and WRITE of one instrument parameter by its
// code, over the modem.
#include <cmath>

#include "link/CommandText.h"
#include "link/Devbas.h"
#include "qz46_phone/Qz46DevObj.h"

namespace qz::qz46 {

namespace {

// Resolves one operand to a finite number: false when the host cannot
// supply it, it raised, or it is not a number.
bool Resolve(const TraceTarget& trace, const Value& datObj, const std::string& operand,
             int position, double& out) {
  return Trap(trace, {"resolve operand", position}, [&] {
    Value slot;
    if (devbas::GetOperandValue(datObj, operand, slot, devbas::OperandDialect::Qz46) != 0) {
      throw HostError(ErrorKind::HostRaised, "unknown data object");
    }
    out = ToDouble(slot);
    if (!std::isfinite(out)) throw HostError(ErrorKind::Overflow, "not a finite number");
  });
}

// The value a WRITE sends for `code`.
double WriteValue(double code, double v, double divisor, bool specAbove22) {
  const CodeRule rule = RuleOf(code);
  const double limited = rule.writeLimited && v > kWriteLimit ? kWriteLimit : v;
  return devbas::IsScaled(rule.write, specAbove22) ? limited * divisor : limited;
}

// The parameter value a READ stores for `code`.
double ReadValue(double code, double p, double divisor, bool specAbove22) {
  return devbas::IsScaled(RuleOf(code).read, specAbove22) ? p / divisor : p;
}

}  // namespace

std::int32_t Qz46DevObj::RunDevCommand(Value& datObj, const std::string& cmd) {
  devbas::CommandParts parts;
  if (!devbas::SplitCommand(cmd, parts)) return devbas::kCommandUnparsable;
  const bool read = parts.head == devbas::CommandHead::Read;
  const std::int32_t refused = devbas::CommandRefused(parts.head);

  double code = 0;
  if (!Resolve(Link.trace(), datObj, parts.operands[0], 1, code)) return refused;
  double v = 0;
  if (!read && !Resolve(Link.trace(), datObj, parts.operands[1], 2, v))
    return devbas::kCommandFailed;
  // The frame's code byte holds 0..255: any other code would reach the
  // instrument as a different parameter.
  const double codeWhole = RoundHalfEven(code);
  if (!(codeWhole >= 0 && codeWhole <= 255)) return refused;
  const auto frameCode = static_cast<std::int32_t>(codeWhole);

  const double divisor = ScaleDivisor == 0 ? 1.0 : ScaleDivisor;
  const bool specAbove22 = devbas::InputSpecAbove22(InputSpec);
  devbas::RequestFrame frame;
  if (read) {
    frame = devbas::MakeReadFrame(DevNumber_, frameCode);
  } else {
    const double w = RoundHalfEven(WriteValue(code, v, divisor, specAbove22));
    if (!devbas::FitsValueField(w)) return devbas::kCommandFailed;
    frame = devbas::MakeWriteFrame(DevNumber_, frameCode, static_cast<std::int32_t>(w));
  }

  // A READ is tried twice, a WRITE once.
  Link.setAddress(DevNumber_);
  const devbas::Exchange x = Link.SendRecvFrame(frame, read ? 2 : 1);
  if (!x.ok()) return devbas::kCommandFailed;
  if (!read) return devbas::kCommandDone;

  const devbas::Reply& reply = x.reply;
  std::array<Value, 4> values{Value(reply.word(0) / divisor), Value(reply.word(2) / divisor),
                              Value(static_cast<double>(reply.byte(4))),
                              Value(ReadValue(code, reply.word(6), divisor, specAbove22))};
  devbas::StoreReadTargets(Link.trace(), datObj, parts, values);
  return devbas::kCommandDone;
}

}  // namespace qz::qz46
