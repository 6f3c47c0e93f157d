#include <gtest/gtest.h>

#include <array>
#include <set>
#include <stdexcept>

#include "frame/DevObj.h"

namespace qz {
namespace {

TEST(ComponentTables, IdentifiersAreUniqueAndMembersFollowInterfaceOrder) {
  std::set<std::string> guids;
  std::size_t expected = 0;
  for (const ComponentIdentity* c : AllComponents()) {
    for (const Guid& g : {c->library, c->coclass, c->iface}) guids.insert(g.toString());
    expected += 3;
    for (const EnumDesc& e : c->enums) {
      guids.insert(e.guid.toString());
      ++expected;
    }
    std::set<std::int32_t> dispids;
    for (const MemberEntry& m : c->members) {
      EXPECT_TRUE(dispids.insert(m.dispid).second) << c->libraryName << " " << m.name;
      EXPECT_EQ(FindMember(*c, m.dispid), &m);
    }
  }
  EXPECT_EQ(guids.size(), expected) << "an identifier is shared between deliverables";
}

TEST(ComponentTables, IdentityValues) {
  EXPECT_EQ(kQz34mIdentity.progId, "QZ34M.DevObj");
  EXPECT_EQ(kQz46Identity.progId, "QZ46.DevObj");
  EXPECT_EQ(kQz46Identity.fileStem, "qz46_phone");
  EXPECT_EQ(kQz46Identity.versionMajor, 2);
  EXPECT_EQ(kQzToolsIdentity.libraryHelpString, "QzToolsPage");
  EXPECT_TRUE(kQzToolsIdentity.libraryHelpFile.empty());
  EXPECT_EQ(kQz34mIdentity.helpTopic, "\\QZ34M.hlp");
  EXPECT_EQ(kQz46Identity.helpTopic, "\\QZ46.hlp");
  EXPECT_EQ(kQzToolsIdentity.helpTopic, "\\QzTools.hlp");
}

TEST(ComponentTables, DispatchIdentifiersDifferPerDeliverable) {
  struct Case {
    const ComponentIdentity* c;
    std::string_view name;
    std::int32_t dispid;
  };
  for (const auto& k :
       {Case{&kQz34mIdentity, "InitDevRun", 0x60030008},
        Case{&kQz46Identity, "InitDevRun", 0x60030007},
        Case{&kQzToolsIdentity, "InitDevRun", 0x60030005},
        Case{&kQz34mIdentity, "设置回路", 0x68030001}, Case{&kQz46Identity, "StrPhone", 0x40030001},
        Case{&kQzToolsIdentity, "DevPropertyPage", 0x60030007},
        Case{&kQzToolsIdentity, "DevBaseIO", 0x68030000}}) {
    const MemberEntry* m = FindMember(*k.c, k.name);
    ASSERT_NE(m, nullptr) << k.name;
    EXPECT_EQ(m->dispid, k.dispid) << k.c->libraryName << " " << k.name;
  }
  EXPECT_EQ(FindMember(kQz34mIdentity, "StrPhone"), nullptr);
  EXPECT_EQ(FindMember(kQz46Identity, "设置回路"), nullptr);
  EXPECT_EQ(FindMember(kQzToolsIdentity, "DevNumber"), nullptr);
}

TEST(ComponentTables, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  const MemberEntry* m = FindMember(kQzToolsIdentity, "DevType");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "devType");
  EXPECT_EQ(m->help, "设备类型");
  EXPECT_EQ(FindMember(kQz34mIdentity, "collectdevdat")->name, "CollectDevDat");
  EXPECT_EQ(FindMember(kQzToolsIdentity, "GetChlType")->params[0].name, "dat");
  EXPECT_EQ(FindMember(kQz34mIdentity, "GetChlType")->params[0].name, "Dat");
  // Help strings: DevNumber carries one only in qz46_phone.
  EXPECT_EQ(FindMember(kQz46Identity, "DevNumber")->help, "模块地址");
  EXPECT_TRUE(FindMember(kQz34mIdentity, "DevNumber")->help.empty());
  EXPECT_TRUE(FindMember(kQz34mIdentity, "DevBaseIO")->help.empty());
}

TEST(ComponentTables, EnumerationsCarryTheirExactMembers) {
  auto value = [](const ComponentIdentity& c, std::string_view e, std::string_view member) {
    for (const EnumDesc& d : c.enums) {
      if (d.name != e) continue;
      for (const EnumMember& m : d.members) {
        if (m.name == member) return m.value;
      }
    }
    return -99;
  };
  EXPECT_EQ(value(kQz34mIdentity, "dHuilu", "d0"), 1);
  EXPECT_EQ(value(kQz34mIdentity, "dHuilu", "d5"), 6);
  EXPECT_EQ(value(kQz34mIdentity, "dInputRange", "d0_1V"), 2);
  EXPECT_EQ(value(kQz46Identity, "dInputRange", "d0_1V"), 9);
  EXPECT_EQ(value(kQz46Identity, "dInputRange", "d±5"), 12);
  EXPECT_EQ(value(kQz34mIdentity, "dInputRange", "d±5"), -99);
  EXPECT_EQ(value(kQz46Identity, "dPoint", "d3位小数"), 3);
  EXPECT_EQ(kQz34mIdentity.enums.size(), 3U);
  EXPECT_EQ(kQz46Identity.enums.size(), 2U);
  EXPECT_TRUE(kQzToolsIdentity.enums.empty());
}

// A device whose members fail on demand, to show the failure policy.
class FailingDevice final : public DevObj {
 public:
  FailingDevice() : DevObj(kQz34mIdentity) {}
  bool fail = false;
  std::int16_t loops = 0;
  int runs = 0;

 protected:
  std::int32_t InitDevRun(Value& /*sav*/, Value& /*dat*/) override {
    ++runs;
    if (fail) throw HostError(ErrorKind::HostRaised, "boom");
    return 0;
  }
  std::int32_t RunDevCommand(Value& /*dat*/, const std::string& cmd) override {
    if (fail) throw std::runtime_error("boom");
    return static_cast<std::int32_t>(cmd.size());
  }
  std::int32_t CollectDevDat(Value& /*f*/, Value& dat, Value& /*msg*/) override {
    ArrayOf(dat).store(70, Value(1.0));  // beyond a 66-channel array
    return 0;
  }
  std::int32_t GetChlType(Value& dat, Value& /*msg*/) override {
    ArrayOf(dat).store(65, Value(std::int16_t{2}));
    return 0;
  }
  std::int32_t GetLoopSetting() override { return loops; }
  void PutLoopSetting(std::int32_t v) override { loops = ToInt16(Value(v)); }
};

TEST(DevObjDispatch, RunTimeMembersTrapEveryFailure) {
  FailingDevice dev;
  dev.fail = true;
  std::array<Value, 2> two{};
  EXPECT_EQ(dev.invoke("InitDevRun", CallKind::Method, two), Value(std::int32_t{0}));
  EXPECT_EQ(dev.runs, 1);
  std::array<Value, 2> cmd{Value(), Value("READ(1)")};
  EXPECT_EQ(dev.invoke("RunDevCommand", CallKind::Method, cmd), Value(std::int32_t{-1}));
  std::array<Value, 3> collect{Value(), MakeArray(66), Value()};
  EXPECT_EQ(dev.invoke("CollectDevDat", CallKind::Method, collect), Value(std::int32_t{0}));
  // Even an argument of the wrong kind does not escape.
  std::array<Value, 2> badCmd{Value(), MakeArray(1)};
  EXPECT_EQ(dev.invoke("RunDevCommand", CallKind::Method, badCmd), Value(std::int32_t{-1}));
}

TEST(DevObjDispatch, OtherMembersLetTheFailureReachTheCaller) {
  FailingDevice dev;
  std::array<Value, 2> shortArrays{MakeArray(10), MakeArray(10)};
  try {
    dev.invoke("GetChlType", CallKind::Method, shortArrays);
    FAIL() << "short array accepted";
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OutOfRange);
  }
  std::array<Value, 1> tooBig{Value(std::int32_t{40000})};
  dev.loops = 3;
  EXPECT_THROW(dev.invoke("设置回路", CallKind::PropertyPut, tooBig), HostError);
  EXPECT_EQ(dev.loops, 3);
  std::array<Value, 1> six{Value(std::int32_t{6})};
  dev.invoke("设置回路", CallKind::PropertyPut, six);
  EXPECT_EQ(dev.invoke("设置回路", CallKind::PropertyGet, {}), Value(std::int32_t{6}));
}

TEST(DevObjDispatch, NamesArgumentCountsAndReadOnlyProperties) {
  FailingDevice dev;
  auto kindOf = [&](std::string_view name, CallKind kind, std::span<Value> args) {
    try {
      dev.invoke(name, kind, args);
    } catch (const HostError& e) {
      return e.kind();
    }
    return ErrorKind::HostRaised;  // "no error" is not expected here
  };
  std::array<Value, 1> one{Value(std::int32_t{1})};
  EXPECT_EQ(kindOf("NoSuchMember", CallKind::Method, {}), ErrorKind::MemberMissing);
  EXPECT_EQ(kindOf("StrPhone", CallKind::PropertyGet, {}), ErrorKind::MemberMissing);
  EXPECT_EQ(kindOf("DevType", CallKind::PropertyPut, one), ErrorKind::MemberMissing);
  EXPECT_EQ(kindOf("GetChlType", CallKind::Method, one), ErrorKind::BadArgCount);
  EXPECT_EQ(dev.invoke("devtype", CallKind::PropertyGet, {}), Value(std::int32_t{1}));
  EXPECT_EQ(dev.invoke("DEVBASEIO", CallKind::Method, {}), Value(std::int32_t{0}));
}

class RecordingViewer final : public HelpViewer {
 public:
  std::string folder = "C:\\Program Files\\QZ";
  std::vector<std::string> opened;
  bool throws = false;
  [[nodiscard]] std::string libraryFolder() const override { return folder; }
  void open(const std::string& path) override {
    opened.push_back(path);
    if (throws) throw std::runtime_error("no help viewer");
  }
};

TEST(DevObjDispatch, GetDevHelpOpensTheHelpBesideTheLibraryAndAlwaysReturnsZero) {
  FailingDevice dev;
  EXPECT_EQ(dev.invoke("GetDevHelp", CallKind::Method, {}), Value(std::int32_t{0}));  // no viewer
  RecordingViewer viewer;
  HelpViewer* previous = SetHelpViewer(&viewer);
  EXPECT_EQ(dev.invoke("GetDevHelp", CallKind::Method, {}), Value(std::int32_t{0}));
  viewer.throws = true;
  EXPECT_EQ(dev.invoke("GetDevHelp", CallKind::Method, {}), Value(std::int32_t{0}));
  SetHelpViewer(previous);
  ASSERT_EQ(viewer.opened.size(), 2U);
  EXPECT_EQ(viewer.opened[0], "C:\\Program Files\\QZ\\QZ34M.hlp");
}

}  // namespace
}  // namespace qz
