#include "sim/Instrument.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qz::sim {

namespace {

std::uint16_t Word(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8U));
}

void PutWord(Reply& r, std::size_t at, std::uint16_t w) {
  r[at] = static_cast<std::uint8_t>(w & 0xFFU);
  r[at + 1] = static_cast<std::uint8_t>(w >> 8U);
}

// Held within the word before rounding: `long` is 32 bits on a 32-bit ABI,
// and rounding a value beyond it first would give an unspecified result.
std::int16_t ClampRaw(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// Factory settings of one loop, in raw units with one decimal place.
void FactorySettings(Instrument::Loop& loop, Model model) {
  auto& p = loop.params;
  p[code::kSetValue] = 1000;  // 100.0
  p[code::kHighAlarm] = 1500;
  p[code::kLowAlarm] = 100;
  p[code::kDeviationHigh] = 50;
  p[code::kDeviationLow] = 600;
  p[5] = 5;    // hysteresis
  p[6] = 1;    // control mode
  p[8] = 100;  // rate
  p[9] = 120;  // lag
  p[10] = 2;   // control period
  p[code::kInputSpec] = 30;
  p[code::kDecimalPoint] = 1;
  p[13] = 0;     // display low
  p[14] = 4000;  // display high
  p[15] = 1;     // alarm output
  p[17] = 1;     // output type
  p[19] = 100;   // output high
  p[20] = model == Model::Qz34m ? 6 : 1;
  p[21] = 96;  // 9600 baud
  p[code::kAddress] = static_cast<std::int16_t>(loop.address);
  p[23] = 2;
  p[24] = 1;
}

}  // namespace

Instrument::Instrument(InstrumentConfig config, int unit) : config_(config), rng_(config.seed) {
  const int count = config.model == Model::Qz46 ? 1 : std::clamp(config.loops, 1, 6);
  // Ten degrees apart per unit, repeating after eight units so that the
  // values stay within the input range however long the line.
  const int offset = 100 * std::abs(unit % 8);
  loops_.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Loop& loop = loops_[static_cast<std::size_t>(i)];
    loop.address = config.firstAddress + i;
    FactorySettings(loop, config.model);
    loop.params[code::kSetValue] = static_cast<std::int16_t>(1000 + 50 * i + offset);
    loop.pv = 250.0 + 10.0 * i + offset;
  }
}

Instrument::Loop* Instrument::loop(std::int32_t address) {
  for (auto& l : loops_) {
    if (l.address == address) return &l;
  }
  return nullptr;
}

void Instrument::setParameter(std::int32_t address, int code, std::int16_t value) {
  if (Loop* l = loop(address)) l->params[static_cast<std::size_t>(code) & 0xFFU] = value;
}

std::int16_t Instrument::parameter(std::int32_t address, int code) {
  Loop* l = loop(address);
  return l != nullptr ? l->params[static_cast<std::size_t>(code) & 0xFFU] : std::int16_t{0};
}

void Instrument::setSilent(std::int32_t address, bool silent) {
  if (Loop* l = loop(address)) l->silent = silent;
}

std::uint8_t Instrument::AlarmBits(const Loop& loop) {
  const auto& p = loop.params;
  const double sv = p[code::kSetValue];
  unsigned bits = loop.forcedAlarm;
  if (loop.pv > p[code::kHighAlarm]) bits |= 0x01U;
  if (loop.pv < p[code::kLowAlarm]) bits |= 0x02U;
  if (loop.pv - sv > p[code::kDeviationHigh]) bits |= 0x04U;
  if (sv - loop.pv > p[code::kDeviationLow]) bits |= 0x08U;
  return static_cast<std::uint8_t>(bits);
}

Reply Instrument::MakeReply(std::int16_t pv, std::int16_t sv, std::uint8_t mv, std::uint8_t alarm,
                            std::int16_t param, std::int32_t address) {
  Reply r{};
  PutWord(r, 0, static_cast<std::uint16_t>(pv));
  PutWord(r, 2, static_cast<std::uint16_t>(sv));
  r[4] = mv;
  r[5] = alarm;
  PutWord(r, 6, static_cast<std::uint16_t>(param));
  const std::int64_t sum = std::int64_t{static_cast<std::uint16_t>(pv)} +
                           static_cast<std::uint16_t>(sv) + std::int64_t{alarm} * 256 + mv +
                           static_cast<std::uint16_t>(param) + address;
  PutWord(r, 8, static_cast<std::uint16_t>(static_cast<std::uint64_t>(sum) & 0xFFFFU));
  return r;
}

Request Instrument::MakeRequest(std::int32_t address, std::uint8_t command, std::uint8_t code,
                                std::int16_t value) {
  Request q{};
  const auto addressByte = static_cast<std::uint8_t>(static_cast<std::uint32_t>(address + 0x80));
  q[0] = addressByte;
  q[1] = addressByte;
  q[2] = command;
  q[3] = code;
  const auto v = static_cast<std::uint16_t>(value);
  q[4] = static_cast<std::uint8_t>(v & 0xFFU);
  q[5] = static_cast<std::uint8_t>(v >> 8U);
  const std::int64_t sum = std::int64_t{command} + std::int64_t{code} * 256 + v + address;
  const auto check = static_cast<std::uint16_t>(static_cast<std::uint64_t>(sum) & 0xFFFFU);
  q[6] = static_cast<std::uint8_t>(check & 0xFFU);
  q[7] = static_cast<std::uint8_t>(check >> 8U);
  return q;
}

void Instrument::advance(Loop& loop) {
  // First-order approach to the set value plus a little noise in raw units.
  const double sv = loop.params[code::kSetValue];
  const double noise = static_cast<double>(rng_() >> 11U) * 0x1.0p-53 - 0.5;
  const double error = sv - loop.pv;
  loop.pv += error * 0.08 + noise * 2.0;
  loop.mv = static_cast<std::uint8_t>(std::clamp(error * 0.2 + 20.0, 0.0, 100.0));
}

std::optional<Reply> Instrument::serve(std::span<const std::uint8_t> request) {
  if (request.size() != 8 || request[0] != request[1]) return std::nullopt;
  const std::uint8_t command = request[2];
  const std::uint8_t codeByte = request[3];
  const std::uint16_t value = Word(request, 4);
  const std::uint16_t check = Word(request, 6);
  for (Loop& l : loops_) {
    if (static_cast<std::uint8_t>(static_cast<std::uint32_t>(l.address + 0x80)) != request[0]) {
      continue;
    }
    const std::int64_t sum = std::int64_t{Word(request, 2)} + value + l.address;
    if (static_cast<std::uint16_t>(static_cast<std::uint64_t>(sum) & 0xFFFFU) != check) continue;
    if (l.silent) return std::nullopt;
    if (command == 0x43) {
      l.params[codeByte] = static_cast<std::int16_t>(value);
    } else if (command != 0x52) {
      return std::nullopt;
    }
    ++served_;
    if (!frozen) advance(l);
    return MakeReply(ClampRaw(l.pv), l.params[code::kSetValue], l.mv, AlarmBits(l),
                     l.params[codeByte], l.address);
  }
  return std::nullopt;
}

}  // namespace qz::sim
