/*
 * Binds a call from the host, by name or by table entry, to a virtual member of the device object.
 * A name is first looked up in the component's member table; the entry then decides the failure
 * policy, and call kind and argument count are checked before the override runs. Failures of
 * run-time members become a plain result value, while those of other members leave as exceptions.
 * Trace reports go to whichever target trace() returns.
 */
#include "frame/DevObj.h"

#include <new>

namespace qz {

namespace {

HelpViewer* g_helpViewer = nullptr;

[[noreturn]] void Missing(std::string_view name) {
  throw HostError(ErrorKind::MemberMissing, "object does not support member " + std::string(name));
}

// What a run-time member answers when a failure escaped its own steps: the
// acquisition and run start still report success (the status channel carries
// the outcome), a command or a page request reports a failure.
std::int32_t TrappedResult(Member id) {
  return (id == Member::RunDevCommand || id == Member::DevPropertyPage) ? -1 : 0;
}

}  // namespace

HelpViewer* SetHelpViewer(HelpViewer* viewer) {
  HelpViewer* previous = g_helpViewer;
  g_helpViewer = viewer;
  return previous;
}

// A member not listed here counts as a configuration member, so its failures reach the host.
bool IsRunTimeMember(Member id) {
  switch (id) {
    case Member::InitDevRun:
    case Member::CollectDevDat:
    case Member::RunDevCommand:
    case Member::DevPropertyPage:
      return true;
    default:
      return false;
  }
}

// Returns a pointer into the component's own table, so it stays valid only as long as that table
// does; on duplicate names the first entry wins.
const MemberEntry* FindMember(const ComponentIdentity& c, std::string_view name) {
  for (const auto& m : c.members) {
    if (NamesEqual(m.name, name)) return &m;
  }
  return nullptr;
}

const MemberEntry* FindMember(const ComponentIdentity& c, std::int32_t dispid) {
  for (const auto& m : c.members) {
    if (m.dispid == dispid) return &m;
  }
  return nullptr;
}

void DevObj::setTrace(TraceSink* sink, std::string label) {
  // The target takes its device name from label_ below, so the member has to be filled first.
  label_ = std::move(label);
  TraceTarget& t = trace();
  t.sink = sink;
  t.device = label_;
}

// settingsText runs inside the try, so an override that throws costs only the report and the run
// goes on; without a sink it is not called.
void DevObj::reportRunStart() {
  const TraceTarget& t = trace();
  if (t.sink == nullptr) return;
  try {
    t.sink->runStarted(t.clock->wallMs(), t.device, settingsText());
  } catch (...) {
    // A sink that fails loses this line, nothing else.
  }
}

Value DevObj::invoke(std::string_view name, CallKind kind, std::span<Value> args) {
  const MemberEntry* member = FindMember(identity_, name);
  if (member == nullptr) Missing(name);
  return invokeMember(*member, kind, args);
}

Value DevObj::invokeMember(const MemberEntry& member, CallKind kind, std::span<Value> args) {
  if (IsRunTimeMember(member.id)) {
    // The host must never see a failure from these: anything that escaped
    // the member's own steps ends here.
    TraceTarget& t = trace();
    // Set before the trapped call so that steps reported during it can carry the member's name,
    // and cleared afterwards on both outcomes.
    t.member = member.name;
    Value result;
    // Argument checks and conversions lie inside the trap too: RunDevCommand called with one
    // argument where its entry lists two answers -1, and InitDevRun in the same case 0.
    if (!Trap(t, "the rest of the call", [&] { result = call(member, kind, args); })) {
      result = Value(TrappedResult(member.id));
    }
    t.member = {};
    return result;
  }
  try {
    return call(member, kind, args);
  } catch (const HostError&) {
    // HostError derives from std::runtime_error, so this handler must precede the std::exception
    // one, or the original ErrorKind would be replaced by HostRaised.
    throw;
  } catch (const std::bad_alloc&) {
    throw HostError(ErrorKind::HostRaised, "out of memory");
  } catch (const std::exception& e) {
    throw HostError(ErrorKind::HostRaised, e.what());
  }
}

Value DevObj::argumentsRefused(const MemberEntry& member, std::string_view why) noexcept {
  TraceTarget& t = trace();
  t.member = member.name;
  ReportStep(t, "take the arguments", why);
  t.member = {};
  return Value(TrappedResult(member.id));
}

Value DevObj::call(const MemberEntry& m, CallKind kind, std::span<Value> args) {
  // Method and PropertyGet are treated alike, since a late-bound read may arrive as either; only a
  // put is told apart.
  const bool put = kind == CallKind::PropertyPut;
  if (m.kind == MemberKind::Method) {
    if (put) Missing(m.name);
    // The switch below indexes args without checking again, so an entry's params must cover the
    // highest index its case uses: four parameters for DevPropertyPage.
    if (args.size() != m.params.size()) {
      throw HostError(ErrorKind::BadArgCount,
                      "wrong number of arguments for " + std::string(m.name));
    }
  } else {
    if (put && m.kind != MemberKind::PropertyGetPut) Missing(m.name);
    if (args.size() != (put ? 1U : 0U)) {
      throw HostError(ErrorKind::BadArgCount,
                      "wrong number of arguments for " + std::string(m.name));
    }
  }

  switch (m.id) {
    case Member::InitDevRun:
      // The elements are passed as Value references, so what the override writes lands in the
      // caller's span.
      return InitDevRun(args[0], args[1]);
    case Member::RunDevCommand:
      return RunDevCommand(args[0], ToText(args[1]));
    case Member::DevPropertyPage:
      return DevPropertyPage(args[0], args[1], args[2], args[3]);
    case Member::CollectDevDat:
      return CollectDevDat(args[0], args[1], args[2]);
    case Member::GetDevName:
      return GetDevName();
    case Member::GetDevHelp:
      return GetDevHelp();
    case Member::SetDevPage:
      return SetDevPage(args[0]);
    case Member::InitNewDev:
      return InitNewDev(args[0]);
    case Member::InitDevSet:
      return InitDevSet(args[0], args[1]);
    case Member::GetChlType:
      return GetChlType(args[0], args[1]);
    case Member::DevType:
      return DevType();
    case Member::DevStyle:
      return DevStyle();
    case Member::DevChannel:
      return DevChannel();
    case Member::DevIONumber:
      return DevIONumber();
    case Member::DevBaseIO:
      return DevBaseIO();
    case Member::DevNumber:
      if (put) {
        PutDevNumber(ToInt32(args[0]));
        return {};
      }
      return GetDevNumber();
    case Member::StrPhone:
      if (put) {
        PutStrPhone(ToText(args[0]));
        return {};
      }
      return GetStrPhone();
    case Member::Setpoint:
      if (put) {
        PutSetpoint(ToInt32(args[0]));
        return {};
      }
      return GetSetpoint();
    case Member::LoopSetting:
      if (put) {
        PutLoopSetting(ToInt32(args[0]));
        return {};
      }
      return GetLoopSetting();
    case Member::InputRange:
      if (put) {
        PutInputRange(ToInt32(args[0]));
        return {};
      }
      return GetInputRange();
  }
  // Reached only when the id matches no case, as every case returns.
  Missing(m.name);
}

std::int32_t DevObj::GetDevHelp() {
  // Whatever the viewer does, the host gets 0: a missing help file is the
  // viewer's to report.
  Trap(Untraced(), "open the help", [&] {
    if (g_helpViewer == nullptr) return;
    // The folder comes without a trailing separator and none is added, so helpTopic must begin
    // with one.
    g_helpViewer->open(g_helpViewer->libraryFolder() + std::string(identity_.helpTopic));
  });
  return 0;
}

// Called through invokeMember this failure is trapped, so the host sees 0 rather than an error;
// the RunDevCommand and DevPropertyPage defaults give -1.
std::int32_t DevObj::InitDevRun(Value& /*savObj*/, Value& /*datObj*/) {
  Missing("InitDevRun");
}
std::int32_t DevObj::RunDevCommand(Value& /*datObj*/, const std::string& /*cmd*/) {
  Missing("RunDevCommand");
}
std::int32_t DevObj::DevPropertyPage(Value& /*savObj*/, Value& /*datObj*/, Value& /*msg*/,
                                     Value& /*par*/) {
  Missing("DevPropertyPage");
}
std::int32_t DevObj::CollectDevDat(Value& /*datF*/, Value& /*dat*/, Value& /*msg*/) {
  Missing("CollectDevDat");
}
std::string DevObj::GetDevName() {
  Missing("GetDevName");
}
std::int32_t DevObj::SetDevPage(Value& /*savObj*/) {
  Missing("SetDevPage");
}
std::int32_t DevObj::InitNewDev(Value& /*savObj*/) {
  Missing("InitNewDev");
}
std::int32_t DevObj::InitDevSet(Value& /*savObj*/, Value& /*datObj*/) {
  Missing("InitDevSet");
}
std::int32_t DevObj::GetChlType(Value& /*dat*/, Value& /*msg*/) {
  Missing("GetChlType");
}
std::int32_t DevObj::DevChannel() {
  Missing("DevChannel");
}
std::int32_t DevObj::GetDevNumber() {
  Missing("DevNumber");
}
void DevObj::PutDevNumber(std::int32_t /*value*/) {
  Missing("DevNumber");
}
std::string DevObj::GetStrPhone() {
  Missing("StrPhone");
}
void DevObj::PutStrPhone(const std::string& /*value*/) {
  Missing("StrPhone");
}
std::int32_t DevObj::GetSetpoint() {
  Missing("Setpoint");
}
void DevObj::PutSetpoint(std::int32_t /*value*/) {
  Missing("Setpoint");
}
std::int32_t DevObj::GetLoopSetting() {
  // The error names the property as the host spells it, not by its C++ name.
  Missing("设置回路");
}
void DevObj::PutLoopSetting(std::int32_t /*value*/) {
  Missing("设置回路");
}
std::int32_t DevObj::GetInputRange() {
  Missing("InputRange");
}
void DevObj::PutInputRange(std::int32_t /*value*/) {
  Missing("InputRange");
}

}  // namespace qz
