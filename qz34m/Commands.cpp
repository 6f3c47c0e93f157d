// The command interpreter: READ and WRITE of one parameter of one loop.
#include <cmath>
#include <limits>

#include "link/CommandText.h"
#include "link/Devbas.h"
#include "qz34m/Qz34mDevObj.h"

namespace qz::qz34m {

namespace {

struct Selector {
  int loop = 0;
  double indexText = 0;  // the value the index characters spell, before rounding
  double index = 0;      // rounded, halves to even
};

// First character: the loop digit (anything else is loop 0). Last two
// characters: the parameter index.
Selector SplitSelector(std::string_view text) {
  Selector s;
  s.loop = SelectorLoop(text);
  s.indexText = devbas::ParseDecimalOperand(devbas::LastChars(text, 2));
  s.index = RoundHalfEven(s.indexText);
  return s;
}

// The rule of the step the index names, taken by the exact index text: a
// fraction such as .7 addresses row 1 (after rounding) but is never scaled.
Scaling RuleOf(double indexText) {
  for (std::size_t k = 0; k < kStepRules.size(); ++k) {
    if (indexText == static_cast<double>(k)) return kStepRules[k].scaling;
  }
  return Scaling::Raw;
}

}  // namespace

int SelectorLoop(std::string_view selector) {
  return !selector.empty() && selector.front() >= '0' && selector.front() <= '9'
             ? selector.front() - '0'
             : 0;
}

std::int64_t SelectorAddress(std::int32_t devNumber, std::string_view selector) {
  return std::int64_t{devNumber} + SelectorLoop(selector) - 1;
}

std::int32_t Qz34mDevObj::RunDevCommand(Value& datObj, const std::string& cmd) {
  devbas::CommandParts parts;
  if (!devbas::SplitCommand(cmd, parts)) return devbas::kCommandUnparsable;
  const bool read = parts.head == devbas::CommandHead::Read;
  const std::int32_t refused = devbas::CommandRefused(parts.head);

  const Selector sel = SplitSelector(parts.operands[0]);
  // Loops 7 to 9 have no divisor or input spec of their own: refused like an
  // index outside the table.
  if (sel.loop > kMaxLoops || !(sel.index >= 0 && sel.index <= kSteps - 1)) return refused;
  const auto n = static_cast<std::size_t>(sel.index);
  const auto loop = static_cast<std::size_t>(sel.loop);
  const std::int64_t address = SelectorAddress(DevNumber_, parts.operands[0]);
  if (address < std::numeric_limits<std::int32_t>::min() ||
      address > std::numeric_limits<std::int32_t>::max()) {
    return devbas::kCommandFailed;  // no bus address to send to
  }
  const auto a = static_cast<std::int32_t>(address);
  const std::int32_t code = ParamCodes[n];
  const double divisor = LoopDivisors[loop] == 0 ? 1.0 : LoopDivisors[loop];
  const Scaling rule = RuleOf(sel.indexText);
  const bool scaled = devbas::IsScaled(rule, devbas::InputSpecAbove22(LoopInputSpecs[loop]));

  devbas::RequestFrame frame;
  if (read) {
    frame = devbas::MakeReadFrame(a, code);
  } else {
    Value slot;
    double v = 0;
    const bool resolved = Trap(Link.trace(), {"resolve operand", 2}, [&] {
      if (devbas::GetOperandValue(datObj, parts.operands[1], slot, devbas::OperandDialect::Qz34m) !=
          0) {
        throw HostError(ErrorKind::HostRaised, "unknown data object");
      }
      v = ToDouble(slot);
    });
    if (!resolved) return devbas::kCommandFailed;
    const double w = RoundHalfEven(scaled ? v * divisor : v);
    // The value field holds 16 bits: anything outside -32768..65535 (and NaN
    // or infinity) would reach the instrument as a different number.
    if (!devbas::FitsValueField(w)) return devbas::kCommandFailed;
    frame = devbas::MakeWriteFrame(a, code, static_cast<std::int32_t>(w));
  }

  // Both commands are tried up to twice.
  Link.setAddress(a);
  const devbas::Exchange x = Link.SendRecvFrame(frame, 2);
  if (!x.ok()) return devbas::kCommandFailed;
  if (!read) return devbas::kCommandDone;

  const devbas::Reply& reply = x.reply;
  std::array<Value, 4> values{
      Value(reply.word(0) / divisor), Value(static_cast<double>(reply.word(2))),
      Value(static_cast<double>(reply.byte(4))),
      Value(scaled ? reply.word(6) / divisor : static_cast<double>(reply.word(6)))};
  devbas::StoreReadTargets(Link.trace(), datObj, parts, values);
  return devbas::kCommandDone;
}

}  // namespace qz::qz34m
