// The device object every component exposes, described as data: the members
// of its dispatch interface `_DevObj` in interface order, the shape of a
// component's identity (library, class, interface, enumerations) and the
// binding of a call by name to the member's implementation, with the failure
// policy that separates run-time members from configuration members.
//
// Each driver folder states its own identity and member table (Identity.h);
// the COM shell, the type library generator and the bench host read them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/Dispatch.h"
#include "frame/Guid.h"
#include "frame/Stats.h"
#include "frame/Trace.h"

namespace qz {

// Every member any of the three interfaces has. `LoopSetting` is the
// property spelled "设置回路".
enum class Member : std::uint8_t {
  DevNumber,
  StrPhone,
  InitDevRun,
  RunDevCommand,
  DevPropertyPage,
  CollectDevDat,
  GetDevName,
  GetDevHelp,
  SetDevPage,
  InitNewDev,
  InitDevSet,
  GetChlType,
  DevType,
  DevStyle,
  DevChannel,
  DevIONumber,
  DevBaseIO,
  Setpoint,
  LoopSetting,
  InputRange,
};

enum class MemberKind : std::uint8_t { Method, PropertyGet, PropertyGetPut };

// Parameter and value types as the type library declares them.
enum class TypeCode : std::uint8_t {
  Object,   // dispatch reference, passed by reference
  Text,     // string; `cmd` by value, `StrPhone` as a property
  Variant,  // variant, passed by reference
  Int32,    // 32-bit signed result or property
  Enum,     // 32-bit enumeration-typed property (see MemberEntry::enumName)
};

struct ParamDesc {
  std::string_view name;
  TypeCode type;
};

struct MemberEntry {
  Member id;
  std::string_view name;  // spelling in this library ("devType" in QzTools)
  MemberKind kind;
  std::span<const ParamDesc> params;  // methods only
  TypeCode type;                      // method result or property type
  std::string_view enumName;          // for TypeCode::Enum
  std::int32_t dispid;
  std::string_view help;  // help string of the type library, empty for none
};

struct EnumMember {
  std::string_view name;
  std::int32_t value;
};

struct EnumDesc {
  std::string_view name;
  Guid guid;
  std::span<const EnumMember> members;
};

struct ComponentIdentity {
  std::string_view libraryName;  // type library name, first half of the ProgID
  std::string_view fileStem;     // library file without extension
  std::uint16_t versionMajor;
  std::uint16_t versionMinor;
  std::string_view libraryHelpString;
  std::string_view libraryHelpFile;  // empty when the library names none
  std::string_view progId;
  std::string_view helpTopic;  // appended to the library's folder by GetDevHelp
  Guid library;
  Guid coclass;
  Guid iface;
  std::span<const EnumDesc> enums;
  std::span<const MemberEntry> members;  // interface order
};

// Run-time members let no failure reach the host; every other member lets a
// failure through as a failed call.
[[nodiscard]] bool IsRunTimeMember(Member id);

// Member lookup by name (without regard to case) or by dispatch identifier.
[[nodiscard]] const MemberEntry* FindMember(const ComponentIdentity& c, std::string_view name);
[[nodiscard]] const MemberEntry* FindMember(const ComponentIdentity& c, std::int32_t dispid);

// Base of the three device objects. A driver overrides the members its
// interface has; a call by name finds the member in the component's table,
// converts the arguments, applies the failure policy and calls the override.
class DevObj : public Dispatch {
 public:
  explicit DevObj(const ComponentIdentity& identity) : identity_(identity) {}

  [[nodiscard]] const ComponentIdentity& identity() const { return identity_; }

  // By name, as the host binds.
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;
  // By table entry, once the name has been resolved (the COM shell's dispatch
  // identifiers end here).
  Value invokeMember(const MemberEntry& member, CallKind kind, std::span<Value> args);
  // What a run-time member answers when its arguments could not even be
  // taken from the caller (an array of a shape no channel list has): the
  // step is reported as skipped and the member answers as for any failure
  // it traps. Only for run-time members.
  Value argumentsRefused(const MemberEntry& member, std::string_view why) noexcept;

  // Where the device reports its exchanges and the steps it skipped (nullptr:
  // nowhere), under `label`. The sink must outlive the device or be detached.
  void setTrace(TraceSink* sink, std::string label);
  // The device's settings as "name=value" pairs, for the line of a run start.
  [[nodiscard]] virtual std::string settingsText() { return {}; }
  // The statistics of the device's exchanges; nullptr for a device that makes none.
  [[nodiscard]] virtual const LinkStats* exchangeStats() const { return nullptr; }

 protected:
  // Members common to all three with the same behaviour.
  virtual std::int32_t GetDevHelp();
  virtual std::int32_t DevType() { return 1; }
  virtual std::int32_t DevStyle() { return 1; }
  virtual std::int32_t DevIONumber() { return 0; }
  virtual std::int32_t DevBaseIO() { return 0; }

  // Members each driver implements. The defaults raise MemberMissing; they are
  // reachable only when a table lists a member its driver does not override.
  virtual std::int32_t InitDevRun(Value& savObj, Value& datObj);
  virtual std::int32_t RunDevCommand(Value& datObj, const std::string& cmd);
  virtual std::int32_t DevPropertyPage(Value& savObj, Value& datObj, Value& msg, Value& par);
  virtual std::int32_t CollectDevDat(Value& datF, Value& dat, Value& msg);
  virtual std::string GetDevName();
  virtual std::int32_t SetDevPage(Value& savObj);
  virtual std::int32_t InitNewDev(Value& savObj);
  virtual std::int32_t InitDevSet(Value& savObj, Value& datObj);
  virtual std::int32_t GetChlType(Value& dat, Value& msg);
  virtual std::int32_t DevChannel();

  // Read/write properties: get returns the value, put receives it.
  virtual std::int32_t GetDevNumber();
  virtual void PutDevNumber(std::int32_t value);
  virtual std::string GetStrPhone();
  virtual void PutStrPhone(const std::string& value);
  virtual std::int32_t GetSetpoint();
  virtual void PutSetpoint(std::int32_t value);
  virtual std::int32_t GetLoopSetting();
  virtual void PutLoopSetting(std::int32_t value);
  virtual std::int32_t GetInputRange();
  virtual void PutInputRange(std::int32_t value);

  // Where this device's reports go: its own target, or its link's.
  [[nodiscard]] virtual TraceTarget& trace() { return trace_; }
  // Reports the start of a run with the device's settings.
  void reportRunStart();

 private:
  Value call(const MemberEntry& member, CallKind kind, std::span<Value> args);

  const ComponentIdentity& identity_;
  TraceTarget trace_;
  std::string label_;
};

// The seam through which GetDevHelp opens the help file: the folder of the
// component's library and the platform help viewer. The COM shell installs
// the real one; tests install a recorder. With none installed GetDevHelp does
// nothing and still returns 0.
class HelpViewer {
 public:
  HelpViewer() = default;
  HelpViewer(const HelpViewer&) = delete;
  HelpViewer& operator=(const HelpViewer&) = delete;
  virtual ~HelpViewer() = default;
  // Folder that holds the component's library file, without a trailing separator.
  [[nodiscard]] virtual std::string libraryFolder() const = 0;
  // Opens `path` (UTF-8) in the help viewer at its first topic.
  virtual void open(const std::string& path) = 0;
};

// Installs the process-wide help viewer (nullptr removes it). Returns the previous one.
HelpViewer* SetHelpViewer(HelpViewer* viewer);

}  // namespace qz
