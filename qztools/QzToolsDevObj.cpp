#include "qztools/QzToolsDevObj.h"

#include <array>

#include "frame/HostObjects.h"

namespace qz::qztools {

namespace {

// A reference the page left behind: kept when it is an object (or Nothing),
// ignored otherwise.
void TakeBack(const Value& from, ObjectRef& field) {
  ResumeNext([&] { field = ToObject(from); });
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
  // Every step stands alone: a failing one is skipped and the next runs.
  ResumeNext([&] { DatObjRef = ToObject(datObj); });
  host::LookupParent(savObj, datObj, ParentDevice);
  ResumeNext([&] { host::SetStartPos(savObj); });

  std::int32_t lastChannel = 0;
  ResumeNext([&] {
    std::int32_t stored = lastChannel;
    host::GetDat(savObj, stored);
    // A count that cannot size the tables is an unreadable item.
    if (stored >= 0 && stored <= kMaxLastChannel) lastChannel = stored;
  });
  ResumeNext([&] { host::GetDat(savObj, ChildNumber); });
  ResumeNext([&] { host::GetDat(savObj, SetupLong1); });
  ResumeNext([&] { host::GetDat(savObj, SetupLong2); });
  ResumeNext([&] { host::GetDat(savObj, SetupText); });
  ResumeNext([&] { host::GetDat(savObj, ChildText); });

  const auto size = static_cast<std::size_t>(lastChannel) + 1;
  ResumeNext([&] { SetupTableA.assign(size, 0); });
  ResumeNext([&] { SetupTableB.assign(size, 0); });
  ResumeNext([&] { host::GetDat(savObj, SetupTableA); });
  ResumeNext([&] { host::GetDat(savObj, SetupTableB); });
  DevChannel_ = lastChannel + 1;

  host::LookupParent(savObj, datObj, ParentDevice);
  ResumeNext([&] { host::RegistChild(ParentDevice, ChildText, ChildNumber); });
  ResumeNext([&] { host::ListenPhone(ParentDevice); });
  return 0;
}

std::int32_t QzToolsDevObj::DevPropertyPage(Value& savObj, Value& datObj, Value& /*msg*/,
                                            Value& /*par*/) {
  ResumeNext([&] { DatObjRef = ToObject(datObj); });
  std::shared_ptr<SetupPage> page;
  ResumeNext([&] { page = createPage(); });
  host::LookupParent(savObj, datObj, ParentDevice);
  ResumeNext([&] { host::ParentInitDevRun(ParentDevice, savObj, datObj); });

  // A page that cannot be created or whose call fails is a failed request,
  // not a success: -1.
  std::int32_t result = -1;
  if (!page) return result;
  ResumeNext([&] {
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
