#include "qztools/QzToolsDevObj.h"

#include <array>
#include <stdexcept>

#include "frame/HostObjects.h"

namespace qz::qztools {

namespace {

// A reference the page left behind: kept when it is an object (or Nothing),
// ignored otherwise.
void TakeBack(const Value& from, ObjectRef& field) {
  Trap(Untraced(), "take back a reference", [&] { field = ToObject(from); });
}

}  // namespace

std::shared_ptr<DevObj> MakeDevObj(std::shared_ptr<SetupPageFactory> pages) {
  return std::make_shared<QzToolsDevObj>(std::move(pages));
}

std::shared_ptr<SetupPage> QzToolsDevObj::createPage() {
  if (!pages_) throw HostError(ErrorKind::HostRaised, "no setup page component");
  auto page = pages_->create();
  if (!page) throw HostError(ErrorKind::HostRaised, "setup page component not created");
  return page;
}

std::int32_t QzToolsDevObj::InitDevRun(Value& savObj, Value& datObj) {
  const TraceTarget& t = trace();
  // Every step stands alone: a failing one is skipped and the next runs.
  Trap(t, "keep DatObj", [&] { DatObjRef = ToObject(datObj); });
  host::LookupParent(savObj, datObj, ParentDevice, t);
  Trap(t, "SetStartPos", [&] { host::SetStartPos(savObj); });

  std::int32_t lastChannel = 0;
  Trap(t, "GetDat LastChannel", [&] {
    std::int32_t stored = lastChannel;
    host::GetDat(savObj, stored);
    // LastChannel + 1 must be a 32-bit count; the largest value is an
    // unreadable item. A negative one is taken: the tables cannot be sized
    // by it (below) and the device then has no channels.
    if (stored <= kMaxLastChannel) lastChannel = stored;
  });
  Trap(t, "GetDat ChildNumber", [&] { host::GetDat(savObj, ChildNumber); });
  Trap(t, "GetDat SetupLong1", [&] { host::GetDat(savObj, SetupLong1); });
  Trap(t, "GetDat SetupLong2", [&] { host::GetDat(savObj, SetupLong2); });
  Trap(t, "GetDat SetupText", [&] { host::GetDat(savObj, SetupText); });
  Trap(t, "GetDat ChildText", [&] { host::GetDat(savObj, ChildText); });

  // A negative LastChannel sizes nothing: the step fails and the tables keep
  // what they held.
  auto sizeTable = [lastChannel](Int32Array& table) {
    if (lastChannel < 0) throw std::length_error("negative LastChannel: tables not sized");
    const auto size = static_cast<std::size_t>(lastChannel) + 1;
    if (size > kMaxSetupTableEntries) throw std::length_error("setup table too large");
    table.assign(size, 0);
  };
  Trap(t, "size SetupTableA", [&] { sizeTable(SetupTableA); });
  Trap(t, "size SetupTableB", [&] { sizeTable(SetupTableB); });
  Trap(t, "GetDat SetupTableA", [&] { host::GetDat(savObj, SetupTableA); });
  Trap(t, "GetDat SetupTableB", [&] { host::GetDat(savObj, SetupTableB); });
  // LastChannel + 1, and 0 where that would be negative: a channel count is
  // never below zero.
  DevChannel_ = lastChannel < 0 ? 0 : lastChannel + 1;
  reportRunStart();

  host::LookupParent(savObj, datObj, ParentDevice, t);
  Trap(t, "RegistChild", [&] { host::RegistChild(ParentDevice, ChildText, ChildNumber); });
  Trap(t, "ListenPhone", [&] { host::ListenPhone(ParentDevice); });
  return 0;
}

std::int32_t QzToolsDevObj::DevPropertyPage(Value& savObj, Value& datObj, Value& /*msg*/,
                                            Value& /*par*/) {
  const TraceTarget& t = trace();
  Trap(t, "keep DatObj", [&] { DatObjRef = ToObject(datObj); });
  std::shared_ptr<SetupPage> page;
  Trap(t, "create the setup page", [&] { page = createPage(); });
  host::LookupParent(savObj, datObj, ParentDevice, t);
  Trap(t, "parent InitDevRun", [&] { host::ParentInitDevRun(ParentDevice, savObj, datObj); });

  // A page that cannot be created or whose call fails is a failed request,
  // not a success: -1.
  std::int32_t result = -1;
  if (!page) return result;
  Trap(t, "SetDevPageAll", [&] {
    std::array<Value, 3> args{savObj, Value(DatObjRef), Value(ParentDevice)};
    const Value answer = page->invoke("SetDevPageAll", CallKind::Method, args);
    savObj = args[0];
    TakeBack(args[1], DatObjRef);
    TakeBack(args[2], ParentDevice);
    result = ToInt32(answer);
  });
  return result;
}

std::int32_t QzToolsDevObj::SetDevPage(Value& savObj) {
  // No lookup and no trap: the page gets what the last run start or page
  // request left, and a failure reaches the host.
  auto page = createPage();
  Value dat(DatObjRef);
  Value parent(ParentDevice);
  const std::int32_t result = page->firstMethod(savObj, dat, parent);
  TakeBack(dat, DatObjRef);
  TakeBack(parent, ParentDevice);
  return result;
}

}  // namespace qz::qztools
