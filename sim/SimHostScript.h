// The simulated host as one object a script or a client drives by name:
// it builds the host objects and the instrument, and answers questions about
// what the components did with them. Used by the COM tests (exposed as
// "QzSim.Host") and the bench host.
#pragma once

#include <optional>

#include "sim/SimHost.h"
#include "sim/SimSetupPage.h"

namespace qz::sim {

class SimHostScript final : public Dispatch {
 public:
  // Members (names without regard to case):
  //   Setup(line "serial"|"modem", loops, firstAddress, seed)
  //   SavObj, DatObj, Parent                      the host objects
  //   Define(name, value), ValueOf(name)          data objects
  //   AddInt(v), AddText(s), AddTable(n, first), ClearRecord   SavObj's record
  //   SetParameter(address, code, value), Parameter(address, code)
  //   SetSilent(address, flag), Freeze(flag), SetPv(address, raw), SetMv(address, mv),
  //   SetAlarm(address, bits)
  //   RequirePhone(text), Fault(name), NextFault(name), SavParentFails(flag)
  //   FrameCount, Frame(i), ClearFrames           request frames as hex text
  //   CallCount(object, member), LastArg(object, member, index)   object: sav|dat|parent
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;

  [[nodiscard]] SimHost& host();

 private:
  SimObject& objectNamed(const Value& name);
  std::optional<SimHost> host_;
};

}  // namespace qz::sim
