#include "host/kinds/Kinds.h"

#include <algorithm>
#include <array>

#include "frame/Dispatch.h"
#include "qz34m/Qz34mDevObj.h"
#include "qz46_phone/Qz46DevObj.h"
#include "qztools/QzToolsDevObj.h"
#include "sim/SimSetupPage.h"

namespace qz::kinds {

namespace {

// A QZ34M command goes to the address of the loop its selector names.
std::int64_t LoopAddress(std::int32_t address, std::string_view selector) {
  return qz34m::SelectorAddress(address, selector);
}

// A QZ46 command, and the setup tool's, always goes to the device's own.
std::int64_t OwnAddress(std::int32_t address, std::string_view /*selector*/) {
  return address;
}

std::shared_ptr<DevObj> MakeQz34m() {
  return qz34m::MakeDevObj();
}
std::shared_ptr<DevObj> MakeQz46() {
  return qz46::MakeDevObj();
}
std::shared_ptr<DevObj> MakeQzTools() {
  return qztools::MakeDevObj(std::make_shared<sim::SimSetupPageFactory>());
}

// The parameter codes both instruments keep their line settings in (baud
// rate, bus address): never written from the plant.
constexpr std::int32_t kBaudCode = 21;
constexpr std::int32_t kAddressCode = 22;
constexpr bool LineSetting(std::int32_t code) {
  return code == kBaudCode || code == kAddressCode;
}

// A QZ34M selector: the loop digit, then the parameter's two-digit index.
std::string Selector(int loop, std::size_t index) {
  return std::to_string(loop) + (index < 10 ? "0" : "") + std::to_string(index);
}

// QZ34M: channel B + L of loop L (the measured value at B = 0), the
// instrument-wide parameters after them. The measured values and the
// parameters scaled like them (alarm limits, display limits) and the
// hysteresis are temperatures. A parameter is written by the selector of
// its loop and its index in the rotation (WRITE(100,...) sets loop 1's
// H.AL); an instrument-wide one at the last loop polled, whose value its
// channel shows (each cycle reads it from every loop in turn).
ChannelMeaning Qz34mChannel(std::size_t index, int loops) {
  if (index == static_cast<std::size_t>(qz34m::kStatusChannel)) return {0, Quantity::Status};
  const int i = static_cast<int>(index);
  if (i >= 1 && i <= qz34m::kMaxLoops) return {i, Quantity::Temperature};
  for (std::size_t n = 0; n < qz34m::kStepRules.size(); ++n) {
    const qz34m::StepRule& step = qz34m::kStepRules[n];
    const bool inBlock = step.block != 0 && i > step.block && i <= step.block + qz34m::kMaxLoops;
    if (!inBlock && i != step.wideChannel) continue;
    const int loop = inBlock ? i - step.block : 0;
    const int written = inBlock ? loop : std::clamp(loops, 1, qz34m::kMaxLoops);
    const bool temperature = step.scaling != devbas::Scaling::Raw;
    return {loop, temperature ? Quantity::Temperature : Quantity::Plain,
            LineSetting(step.code) ? std::string() : Selector(written, n)};
  }
  return {0, Quantity::Plain};
}

// What a QZ46 parameter of `code` is.
Quantity Qz46Quantity(int code) {
  switch (code) {
    case 1:   // HIAL
    case 2:   // LoAL
    case 3:   // dHAL
    case 4:   // dLAL
    case 5:   // dF
    case 13:  // diL
    case 14:  // diH
    case 16:  // Sc
      return Quantity::Temperature;
    case 18:  // OPL
    case 19:  // OPH
      return Quantity::Percent;
    default:
      return Quantity::Plain;
  }
}

// QZ46: PV, SV, MV; the five alarm flags; the parameters of codes 1..25 at
// code + 8. The alarm limits, deviations, hysteresis, display limits and
// the input correction are temperatures; the output and its limits percent.
// A WRITE names the parameter code; the set value is code 0.
ChannelMeaning Qz46Channel(std::size_t index, int /*loops*/) {
  switch (index) {
    case 0:
      return {0, Quantity::Status};
    case 1:
      return {0, Quantity::Temperature};
    case 2:
      return {0, Quantity::Temperature, "0"};
    case 3:
      return {0, Quantity::Percent};
    default:
      break;
  }
  if (index >= 4 && index <= 8) return {0, Quantity::Alarm};
  const int code = static_cast<int>(index) - qz46::kFirstParameterChannel;
  return {0, Qz46Quantity(code), LineSetting(code) ? std::string() : std::to_string(code)};
}

ChannelMeaning NoChannel(std::size_t /*index*/, int /*loops*/) {
  return {};
}

constexpr std::array<Kind, 3> kKinds{{
    {DeviceKind::Qz34m, "qz34m", "QZ34M", "QZ34M", sim::Line::Serial, sim::Model::Qz34m, true,
     LoopAddress, true, "设置回路", "", qz34m::kMaxLoops, "Sn-34", "Addr", MakeQz34m, Qz34mChannel},
    {DeviceKind::Qz46, "qz46", "QZ46", "qz46_phone", sim::Line::Modem, sim::Model::Qz46, false,
     OwnAddress, true, "", "StrPhone", 1, "Sn", "通讯地址", MakeQz46, Qz46Channel},
    {DeviceKind::QzTools, "", "QzTools", "QzTools", sim::Line::Modem, std::nullopt, false,
     OwnAddress, false, "", "", 1, "", "", MakeQzTools, NoChannel},
}};

// The rows come in the order of the enumeration, so a kind is its index.
constexpr bool InOrder() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(InOrder());

constexpr std::size_t kPlantKinds = 2;  // the rows before the setup tool's

}  // namespace

const Kind& KindOf(DeviceKind kind) {
  return kKinds.at(static_cast<std::size_t>(kind));
}

std::span<const Kind> PlantKinds() {
  return {kKinds.data(), kPlantKinds};
}

const Kind* FindPlantKind(std::string_view name) {
  for (const Kind& k : PlantKinds()) {
    if (NamesEqual(name, k.plantName)) return &k;
  }
  return nullptr;
}

std::vector<std::string> PlantKindNames() {
  std::vector<std::string> names;
  for (const Kind& k : PlantKinds()) names.emplace_back(k.plantName);
  return names;
}

std::int64_t AddressSpan(DeviceKind kind, std::int32_t loops) {
  return KindOf(kind).addressPerLoop ? std::max<std::int64_t>(loops, 1) : 1;
}

bool ChannelInUse(DeviceKind kind, std::int32_t loops, std::size_t index) {
  const int loop = KindOf(kind).meaning(index, loops).loop;
  return loop == 0 || loop <= loops;
}

std::shared_ptr<sim::SimParent> SimulatedLine(DeviceKind kind, std::int32_t address, int loops,
                                              std::uint64_t seed) {
  const Kind& k = KindOf(kind);
  auto instrument = std::make_shared<sim::Instrument>(
      sim::InstrumentConfig{k.simModel.value_or(sim::Model::Qz34m), address, loops, seed});
  return std::make_shared<sim::SimParent>(k.line, instrument);
}

}  // namespace qz::kinds
