#include "sim/SimHostScript.h"

#include "frame/Format.h"

namespace qz::sim {

namespace {

ExchangeFault FaultNamed(const std::string& name) {
  const std::pair<const char*, ExchangeFault> names[] = {
      {"none", ExchangeFault::None},         {"missing", ExchangeFault::MemberMissing},
      {"raise", ExchangeFault::Raise},       {"result9", ExchangeFault::Result9},
      {"result11", ExchangeFault::Result11}, {"checksum", ExchangeFault::WrongChecksum},
      {"short", ExchangeFault::ShortBuffer}};
  for (const auto& [n, f] : names) {
    if (NamesEqual(n, name)) return f;
  }
  throw HostError(ErrorKind::HostRaised, "unknown fault " + name);
}

void Expect(std::span<Value> args, std::size_t n, std::string_view name) {
  if (args.size() != n)
    throw HostError(ErrorKind::BadArgCount, "wrong argument count for " + std::string(name));
}

}  // namespace

SimHost& SimHostScript::host() {
  if (!host_) host_ = SimHost::Make(Line::Serial);
  return *host_;
}

SimObject& SimHostScript::objectNamed(const Value& name) {
  const std::string n = ToText(name);
  if (NamesEqual(n, "sav")) return *host().sav;
  if (NamesEqual(n, "dat")) return *host().dat;
  if (NamesEqual(n, "parent")) return *host().parent;
  throw HostError(ErrorKind::HostRaised, "no host object " + n);
}

Value SimHostScript::invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  auto is = [&](std::string_view n) { return NamesEqual(name, n); };
  if (is("Setup")) {
    Expect(args, 4, name);
    const bool modem = NamesEqual(ToText(args[0]), "modem");
    InstrumentConfig config{modem ? Model::Qz46 : Model::Qz34m, ToInt32(args[2]), ToInt32(args[1]),
                            static_cast<std::uint64_t>(ToInt32(args[3]))};
    host_ = SimHost::Make(modem ? Line::Modem : Line::Serial, config);
    return {};
  }
  SimHost& h = host();
  if (is("SavObj")) return h.savObj;
  if (is("DatObj")) return h.datObj;
  if (is("Parent")) return Value(ObjectRef(h.parent));
  if (is("Define")) {
    Expect(args, 2, name);
    h.dat->define(ToText(args[0]), args[1]);
    return {};
  }
  if (is("ValueOf")) {
    Expect(args, 1, name);
    return h.dat->valueOf(ToText(args[0]));
  }
  if (is("AddInt")) {
    Expect(args, 1, name);
    h.sav->items.emplace_back(ToInt32(args[0]));
    return {};
  }
  if (is("AddText")) {
    Expect(args, 1, name);
    h.sav->items.emplace_back(ToText(args[0]));
    return {};
  }
  if (is("AddTable")) {
    Expect(args, 2, name);
    Int32Array table(static_cast<std::size_t>(std::max(0, ToInt32(args[0]))));
    std::int32_t v = ToInt32(args[1]);
    for (auto& t : table) t = v++;
    h.sav->items.emplace_back(std::move(table));
    return {};
  }
  if (is("ClearRecord")) {
    h.sav->items.clear();
    return {};
  }
  if (is("SetParameter")) {
    Expect(args, 3, name);
    h.instrument->setParameter(ToInt32(args[0]), ToInt32(args[1]), ToInt16(args[2]));
    return {};
  }
  if (is("Parameter")) {
    Expect(args, 2, name);
    return Value(
        static_cast<std::int32_t>(h.instrument->parameter(ToInt32(args[0]), ToInt32(args[1]))));
  }
  if (is("SetSilent")) {
    Expect(args, 2, name);
    h.instrument->setSilent(ToInt32(args[0]), ToDouble(args[1]) != 0);
    return {};
  }
  if (is("Freeze")) {
    Expect(args, 1, name);
    h.instrument->frozen = ToDouble(args[0]) != 0;
    return {};
  }
  if (is("SetPv") || is("SetMv") || is("SetAlarm")) {
    Expect(args, 2, name);
    Instrument::Loop* loop = h.instrument->loop(ToInt32(args[0]));
    if (loop == nullptr) throw HostError(ErrorKind::HostRaised, "no loop at that address");
    if (is("SetPv")) loop->pv = ToDouble(args[1]);
    if (is("SetMv")) loop->mv = static_cast<std::uint8_t>(ToInt32(args[1]) & 0xFF);
    if (is("SetAlarm")) loop->forcedAlarm = static_cast<std::uint8_t>(ToInt32(args[1]) & 0xFF);
    return {};
  }
  if (is("RequirePhone")) {
    Expect(args, 1, name);
    h.parent->requiredPhone = ToText(args[0]);
    return {};
  }
  if (is("Fault")) {
    Expect(args, 1, name);
    h.parent->fault = FaultNamed(ToText(args[0]));
    return {};
  }
  if (is("NextFault")) {
    Expect(args, 1, name);
    h.parent->upcoming.push_back(FaultNamed(ToText(args[0])));
    return {};
  }
  if (is("SavParentFails")) {
    Expect(args, 1, name);
    h.sav->parentFails = ToDouble(args[0]) != 0;
    return {};
  }
  if (is("FrameCount")) return Value(static_cast<std::int32_t>(h.parent->requests.size()));
  if (is("Frame")) {
    Expect(args, 1, name);
    const auto i = static_cast<std::size_t>(ToInt32(args[0]));
    if (i >= h.parent->requests.size()) throw HostError(ErrorKind::OutOfRange, "no such frame");
    return Value(Hex(h.parent->requests[i]));
  }
  if (is("ClearFrames")) {
    h.parent->requests.clear();
    return {};
  }
  if (is("CallCount")) {
    Expect(args, 2, name);
    return Value(static_cast<std::int32_t>(objectNamed(args[0]).countCalls(ToText(args[1]))));
  }
  if (is("LastArg")) {
    Expect(args, 3, name);
    const CallRecord* call = objectNamed(args[0]).lastCall(ToText(args[1]));
    const auto i = static_cast<std::size_t>(ToInt32(args[2]));
    if (call == nullptr || i >= call->args.size())
      throw HostError(ErrorKind::OutOfRange, "no such call");
    return call->args[i];
  }
  throw HostError(ErrorKind::MemberMissing, "QzSim.Host has no member " + std::string(name));
}

}  // namespace qz::sim
