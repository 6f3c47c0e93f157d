/*
 * Checks the identity tables of the three deliverables and the way DevObj turns a member name and
 * call kind into a call on the device. The table tests compare what AllComponents() and
 * FindMember() return with literals written out here. The dispatch tests go through invoke() on
 * FailingDevice, which uses the QZ34M table and throws on demand, so they show which members
 * swallow a failure and which pass it on. The help viewer is set outside the device object, so the
 * test that replaces it has to put the previous one back.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "components/Components.h"
#include "frame/DevObj.h"
#include "qz34m/Identity.h"
#include "qz46_phone/Identity.h"
#include "qztools/Identity.h"

namespace qz {
namespace {

// Library, coclass, interface and enumeration identifiers all go into one set as text, while
// expected counts how many were put in, so a repeat leaves the set smaller than the count. With
// the 3, 2 and 0 enumerations checked further down, that is 9 + 5 = 14 identifiers.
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
    // The set starts afresh for each component, because a number need only be unique within its
    // own table: 0x60030007 is InitDevRun in QZ46 but DevPropertyPage in QzTools.
    std::set<std::int32_t> dispids;
    for (const MemberEntry& m : c->members) {
      EXPECT_TRUE(dispids.insert(m.dispid).second) << c->libraryName << " " << m.name;
      // Compares addresses, so the lookup has to return the table's own entry; taking m by value
      // in the loop would make this fail.
      EXPECT_EQ(FindMember(*c, m.dispid), &m);
    }
  }
  EXPECT_EQ(guids.size(), expected) << "an identifier is shared between deliverables";
}

// The identities as registered hosts and stored projects know them, written
// out: a change to any of these breaks every installation.
TEST(ComponentTables, IdentityValues) {
  struct Expected {
    const ComponentIdentity* c;
    std::string_view libraryName, fileStem;
    std::uint16_t major, minor;
    std::string_view helpString, helpFile, progId, helpTopic, library, coclass, iface;
    std::vector<std::string_view> enumGuids;
  };
  const std::array cases{
      Expected{&kQz34mIdentity,
               "QZ34M",
               "QZ34M",
               1,
               0,
               "QZ34M",
               "QZ34M",
               "QZ34M.DevObj",
               "\\QZ34M.hlp",
               "{A1E382C7-ECE5-460C-8971-4E6EE8FB48FB}",
               "{DBE8F2E9-BB1F-499B-A492-4C893BB77536}",
               "{FD5BD53C-77F3-4744-BCF1-A1B73FE3FCCB}",
               {"{215A1483-CAF2-44C8-A3B6-96060B092077}", "{75D9E627-FE71-4B04-83DD-05D75332888D}",
                "{2EDAD1A2-7DE3-4626-BCED-300C91F9A615}"}},
      Expected{
          &kQz46Identity,
          "QZ46",
          "qz46_phone",
          2,
          0,
          "QZ46",
          "QZ46",
          "QZ46.DevObj",
          "\\QZ46.hlp",
          "{B07B60B0-036B-45D2-828A-885B352EB280}",
          "{E2EB9986-B8F0-4852-AF3B-91725E258584}",
          "{033BABB4-1E2D-43E8-B7D9-34796DF9DBB8}",
          {"{EC543F04-4F03-4FE8-B841-A845864BCD9C}", "{AB3BFBA4-5F36-4EE2-8357-EC4EE7270970}"}},
      Expected{&kQzToolsIdentity,
               "QzTools",
               "QzTools",
               1,
               0,
               "QzToolsPage",
               "",
               "QzTools.DevObj",
               "\\QzTools.hlp",
               "{B39F5DF2-1A45-4F80-BF2A-2A75EF34A7AE}",
               "{302B435B-ED4E-4A22-A20F-9E1B7D6E35F6}",
               "{BF3E328A-EAE2-4F78-B5A9-51B63838D992}",
               {}},
  };
  for (const Expected& e : cases) {
    const ComponentIdentity& c = *e.c;
    SCOPED_TRACE(std::string(e.libraryName));
    EXPECT_EQ(c.libraryName, e.libraryName);
    EXPECT_EQ(c.fileStem, e.fileStem);
    EXPECT_EQ(c.versionMajor, e.major);
    EXPECT_EQ(c.versionMinor, e.minor);
    EXPECT_EQ(c.libraryHelpString, e.helpString);
    EXPECT_EQ(c.libraryHelpFile, e.helpFile);
    EXPECT_EQ(c.progId, e.progId);
    EXPECT_EQ(c.helpTopic, e.helpTopic);
    EXPECT_EQ(c.library.toString(), e.library);
    EXPECT_EQ(c.coclass.toString(), e.coclass);
    EXPECT_EQ(c.iface.toString(), e.iface);
    // Stops here when the counts differ, because the loop below uses one index for both lists. The
    // order of the enumerations therefore matters too.
    ASSERT_EQ(c.enums.size(), e.enumGuids.size());
    for (std::size_t k = 0; k < c.enums.size(); ++k) {
      EXPECT_EQ(c.enums[k].guid.toString(), e.enumGuids[k]) << c.enums[k].name;
    }
  }
  // The list every tool walks holds the three, in this order.
  ASSERT_EQ(AllComponents().size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(AllComponents()[k], cases[k].c);
}

// InitDevRun has a different number in each of the three tables, so a dispatch identifier means
// something only together with its component. Used on another table, the same number reaches a
// different member or none.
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

// The lookup ignores case, yet the entry keeps the spelling of its own table: asking for DevType
// gives devType. Parameter names also differ by table, dat in QzTools and Dat in QZ34M.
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
  // A missing enumeration and a missing member both end at -99. No real value expected below
  // equals it, so the helper can also prove that a member is absent from one component.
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
  // runs goes up before the throw, so a test can tell that the body was entered even when its
  // failure was trapped.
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
  // The conversion runs before the assignment, so a value that ToInt16 refuses leaves loops as it
  // was.
  void PutLoopSetting(std::int32_t v) override { loops = ToInt16(Value(v)); }
};

// A failure in these members becomes a fixed result: 0 from InitDevRun and CollectDevDat, -1 from
// RunDevCommand. The overrides throw both HostError and a standard exception, so the trap has to
// cover more than the host's own type. A caller cannot tell a trapped InitDevRun from a successful
// one by its result.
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
  // 40000 is above 32767, the largest 16-bit value, so PutLoopSetting throws in its conversion and
  // the 3 set above stays.
  EXPECT_THROW(dev.invoke("设置回路", CallKind::PropertyPut, tooBig), HostError);
  EXPECT_EQ(dev.loops, 3);
  std::array<Value, 1> six{Value(std::int32_t{6})};
  dev.invoke("设置回路", CallKind::PropertyPut, six);
  EXPECT_EQ(dev.invoke("设置回路", CallKind::PropertyGet, {}), Value(std::int32_t{6}));
}

TEST(DevObjDispatch, NamesArgumentCountsAndReadOnlyProperties) {
  FailingDevice dev;
  // Reduces a call to the kind of error it raised. No case below expects HostRaised, so a call
  // that returns normally fails its check.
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
  // Writing a property that can only be read is reported like an unknown name, not with a kind of
  // its own.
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
    // Recorded before the throw, so opened also holds attempts that failed; the count of 2 in the
    // test below depends on this.
    opened.push_back(path);
    if (throws) throw std::runtime_error("no help viewer");
  }
};

TEST(DevObjDispatch, GetDevHelpOpensTheHelpBesideTheLibraryAndAlwaysReturnsZero) {
  FailingDevice dev;
  EXPECT_EQ(dev.invoke("GetDevHelp", CallKind::Method, {}), Value(std::int32_t{0}));  // no viewer
  RecordingViewer viewer;
  // viewer is a local object, so the previous pointer has to go back before it is destroyed. The
  // restore stands ahead of the ASSERT below, which could otherwise leave the function with the
  // pointer still set.
  HelpViewer* previous = SetHelpViewer(&viewer);
  EXPECT_EQ(dev.invoke("GetDevHelp", CallKind::Method, {}), Value(std::int32_t{0}));
  viewer.throws = true;
  EXPECT_EQ(dev.invoke("GetDevHelp", CallKind::Method, {}), Value(std::int32_t{0}));
  SetHelpViewer(previous);
  ASSERT_EQ(viewer.opened.size(), 2U);
  // Folder and help topic are joined without adding a separator, because the topic in the table
  // already begins with a backslash.
  EXPECT_EQ(viewer.opened[0], "C:\\Program Files\\QZ\\QZ34M.hlp");
}

}  // namespace
}  // namespace qz
