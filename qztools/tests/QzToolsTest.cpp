#include <gtest/gtest.h>

#include <numeric>

#include "DeviceRig.h"
#include "sim/SimSetupPage.h"
#include "qztools/QzToolsDevObj.h"

namespace qz::qztools {
namespace {

using sim::StoredItem;

// The factory is shared between the rig and the device, so a switch set on `pages` after
// construction still governs the next page the device creates.
struct Rig {
  Rig() : pages(std::make_shared<sim::SimSetupPageFactory>()) {
    object = std::make_shared<QzToolsDevObj>(pages);
  }
  sim::SimHost host = sim::SimHost::Make(sim::Line::Modem);
  std::shared_ptr<sim::SimSetupPageFactory> pages;
  std::shared_ptr<QzToolsDevObj> object;

  // The arguments are a copy: a reference that a member replaces in them is not seen by the test,
  // which has to look at the device's fields instead.
  Value call(std::string_view name, std::vector<Value> args = {}) {
    return object->invoke(name, CallKind::Method, args);
  }
  Value initDevRun() { return call("InitDevRun", {host.savObj, host.datObj}); }
  Value propertyPage() {
    return call("DevPropertyPage", {host.savObj, host.datObj, Value(), Value()});
  }
};

// Consecutive values from `first`: Table(16, 101) holds 101 to 116. None is zero in the full
// record, so a table that was sized but never read would show.
Int32Array Table(std::size_t n, std::int32_t first) {
  Int32Array t(n);
  std::iota(t.begin(), t.end(), first);
  return t;
}

// The items stand in the order InitDevRun reads them: LastChannel, ChildNumber, the two longs, the
// two texts, then the tables. LastChannel 15 calls for 15 + 1 = 16 entries in each table.
std::vector<StoredItem> FullRecord() {
  return {std::int32_t{15},     std::int32_t{7},       std::int32_t{100}, std::int32_t{200},
          std::string("setup"), std::string("子设备"), Table(16, 1),      Table(16, 101)};
}

TEST(QzToolsInitDevRun, ReadsTheWholeRecordInOrderAndRegistersWithTheParent) {
  Rig r;
  EXPECT_EQ(r.object->invoke("DevChannel", CallKind::PropertyGet, {}), Value(std::int32_t{0}));
  r.host.sav->items = FullRecord();
  EXPECT_EQ(r.initDevRun(), Value(std::int32_t{0}));
  EXPECT_EQ(r.object->invoke("DevChannel", CallKind::PropertyGet, {}), Value(std::int32_t{16}));
  EXPECT_EQ(r.object->ChildNumber, 7);
  EXPECT_EQ(r.object->SetupLong1, 100);
  EXPECT_EQ(r.object->SetupLong2, 200);
  EXPECT_EQ(r.object->SetupText, "setup");
  EXPECT_EQ(r.object->ChildText, "子设备");
  EXPECT_EQ(r.object->SetupTableA, Table(16, 1));
  EXPECT_EQ(r.object->SetupTableB, Table(16, 101));
  EXPECT_EQ(r.object->ParentDevice, ObjectRef(r.host.parent));
  EXPECT_EQ(r.object->DatObjRef, ObjectRef(r.host.dat));

  // The parent is looked up twice, before the record is read and again before registration, with
  // one GetDat for each of the eight items in between.
  std::vector<std::string> order;
  for (const auto& c : r.host.sav->calls) order.push_back(c.member);
  EXPECT_EQ(order, (std::vector<std::string>{"ParentDev", "SetStartPos", "GetDat", "GetDat",
                                             "GetDat", "GetDat", "GetDat", "GetDat", "GetDat",
                                             "GetDat", "ParentDev"}));
  // DatObj is only the fallback for the parent lookup, and SavObj has answered.
  EXPECT_EQ(r.host.dat->countCalls("ParentDev"), 0U);
  std::vector<std::string> parentCalls;
  for (const auto& c : r.host.parent->calls) parentCalls.push_back(c.member);
  EXPECT_EQ(parentCalls, (std::vector<std::string>{"RegistChild", "ListenPhone"}));
  EXPECT_EQ(r.host.parent->lastCall("RegistChild")->args,
            (std::vector<Value>{Value("子设备"), Value(std::int32_t{7})}));
}

// With no items the fields keep their defaults: LastChannel stays 0, which gives 0 + 1 = 1 channel
// and one entry in each table.
TEST(QzToolsInitDevRun, NothingStoredStillRegistersAndListens) {
  Rig r;
  r.host.sav->items.clear();
  EXPECT_EQ(r.initDevRun(), Value(std::int32_t{0}));
  EXPECT_EQ(r.object->DevChannel_, 1);
  EXPECT_EQ(r.object->SetupTableA.size(), 1U);
  EXPECT_EQ(r.object->SetupTableB.size(), 1U);
  EXPECT_EQ(r.host.parent->lastCall("RegistChild")->args,
            (std::vector<Value>{Value(""), Value(std::int32_t{0})}));
  EXPECT_EQ(r.host.parent->countCalls("ListenPhone"), 1U);
  EXPECT_EQ(r.host.dat->countCalls("ParentDev"), 0U) << "SavObj answered";
}

TEST(QzToolsInitDevRun, HostileRecordsNeverCrashOrAllocateWithoutBound) {
  struct Case {
    const char* what;
    std::vector<StoredItem> items;
    std::int32_t devChannel;
    std::int32_t childNumber;
    std::string childText;
    std::int64_t tables = -1;  // entries of each setup table; -1: devChannel
  };
  // A record may stop early; the fields it does not reach keep their defaults. 2147483647 is above
  // kMaxLastChannel and is ignored, leaving 0 + 1 = 1 channel. 1048575 gives exactly the 1048576
  // entries allowed; one more leaves the tables unsized but still sets the count to 1048577. An
  // item of the wrong type is used up by its failed read, so the next field still gets its own
  // item. Stored tables of 2 and 9 entries do not change the size of 4 that LastChannel 3 gave.
  const Case cases[] = {
      {"LastChannel -1: no channels", {std::int32_t{-1}, std::int32_t{3}}, 0, 3, ""},
      {"negative LastChannel: no channels", {std::int32_t{-5}, std::int32_t{3}}, 0, 3, ""},
      {"most negative LastChannel", {std::int32_t{INT32_MIN}, std::int32_t{3}}, 0, 3, ""},
      {"LastChannel whose count is past 32 bits",
       {std::int32_t{2147483647}, std::int32_t{3}},
       1,
       3,
       ""},
      {"a count past 16 bits", {std::int32_t{65535}}, 65536, 0, ""},
      {"largest LastChannel, tables not sized", {std::int32_t{2147483646}}, 2147483647, 0, "", 0},
      {"largest table", {std::int32_t{1048575}}, 1048576, 0, ""},
      {"one past the largest table", {std::int32_t{1048576}}, 1048577, 0, "", 0},
      {"a text where a number stands",
       {std::string("x"), std::int32_t{4}, std::int32_t{1}, std::int32_t{2}, std::string("s"),
        std::string("c")},
       1,
       4,
       "c"},
      {"a table where a text stands",
       {std::int32_t{2}, std::int32_t{4}, std::int32_t{1}, std::int32_t{2}, Table(3, 0),
        std::string("c")},
       3,
       4,
       "c"},
      {"short record", {std::int32_t{3}, std::int32_t{9}}, 4, 9, ""},
      {"tables shorter than LastChannel",
       {std::int32_t{3}, std::int32_t{1}, std::int32_t{1}, std::int32_t{1}, std::string(""),
        std::string("c"), Table(2, 5), Table(9, 5)},
       4,
       1,
       "c"},
  };
  for (const auto& c : cases) {
    // A new device for each case, so a table that was not sized has 0 entries rather than those of
    // the case before.
    Rig r;
    r.host.sav->items = c.items;
    EXPECT_EQ(r.initDevRun(), Value(std::int32_t{0})) << c.what;
    EXPECT_EQ(r.object->DevChannel_, c.devChannel) << c.what;
    const auto tables = static_cast<std::size_t>(c.tables < 0 ? c.devChannel : c.tables);
    EXPECT_EQ(r.object->SetupTableA.size(), tables) << c.what;
    EXPECT_EQ(r.object->SetupTableB.size(), tables) << c.what;
    EXPECT_EQ(r.object->ChildNumber, c.childNumber) << c.what;
    EXPECT_EQ(r.object->ChildText, c.childText) << c.what;
    EXPECT_EQ(r.host.parent->countCalls("ListenPhone"), 1U) << c.what;
  }
}

// The first run fills the tables, so this shows that they keep their contents, which a new device
// with empty tables could not.
TEST(QzToolsInitDevRun, NegativeLastChannelKeepsTheTablesAndCountsNoChannels) {
  Rig r;
  r.host.sav->items = FullRecord();
  r.initDevRun();
  ASSERT_EQ(r.object->DevChannel_, 16);
  // -1 gives a count of 0 by plain addition; -7 would give -6 and has to be raised to 0.
  for (const std::int32_t last : {-1, -7}) {
    r.host.sav->items = {last, std::int32_t{7}};
    EXPECT_EQ(r.initDevRun(), Value(std::int32_t{0}));
    EXPECT_EQ(r.object->DevChannel_, 0) << last;
    EXPECT_EQ(r.object->SetupTableA, Table(16, 1)) << last;
    EXPECT_EQ(r.object->SetupTableB, Table(16, 101)) << last;
  }
}

// Covers a member the object lacks and one that raises. The count of 16 shows the record was read
// after SetStartPos failed, and ListenPhone still follows the failed RegistChild.
TEST(QzToolsInitDevRun, FailingHostObjectsAreSkipped) {
  Rig r;
  r.host.sav->items = FullRecord();
  r.host.parent->missingMembers = {"RegistChild"};
  r.host.sav->raisingMembers = {"SetStartPos"};
  EXPECT_EQ(r.initDevRun(), Value(std::int32_t{0}));
  EXPECT_EQ(r.object->DevChannel_, 16);
  EXPECT_EQ(r.host.parent->countCalls("ListenPhone"), 1U);

  // No parent on either object: the reference keeps what it held.
  r.host.sav->parentFails = true;
  r.host.dat->parentFails = true;
  EXPECT_EQ(r.initDevRun(), Value(std::int32_t{0}));
  EXPECT_EQ(r.object->ParentDevice, ObjectRef(r.host.parent));
  // One run makes two lookups, and each turns to DatObj once SavObj has failed. The earlier run
  // added none.
  EXPECT_EQ(r.host.dat->countCalls("ParentDev"), 2U);

  // Host objects that are not objects at all.
  EXPECT_EQ(r.call("InitDevRun", {Value(std::int32_t{3}), Value("no")}), Value(std::int32_t{0}));
}

TEST(QzToolsPages, PropertyPageRunsTheParentAndReturnsThePagesResult) {
  Rig r;
  r.pages->result = 5;
  // Objects distinct from the rig's own, so that references written back by the page can be told
  // from those the device passed in.
  auto otherParent = std::make_shared<sim::SimParent>(sim::Line::Serial, r.host.instrument);
  auto otherDat = std::make_shared<sim::SimDatObj>();
  r.pages->leaveDatObj = Value(ObjectRef(otherDat));
  r.pages->leaveParent = Value(ObjectRef(otherParent));
  EXPECT_EQ(r.propertyPage(), Value(std::int32_t{5}));
  EXPECT_EQ(r.host.parent->countCalls("InitDevRun"), 1U);
  EXPECT_EQ(r.host.parent->lastCall("InitDevRun")->args.at(0), r.host.savObj);
  ASSERT_EQ(r.pages->log.calls.size(), 1U);
  const sim::PageCall& call = r.pages->log.calls[0];
  EXPECT_EQ(call.how, "SetDevPageAll");
  EXPECT_EQ(call.savObj, r.host.savObj);
  // The page received the rig's objects; its replacements are taken over only after the call
  // returns.
  EXPECT_EQ(ToObject(call.datObj), ObjectRef(r.host.dat));
  EXPECT_EQ(ToObject(call.parent), ObjectRef(r.host.parent));
  // What the page left in the two references stays in the fields.
  EXPECT_EQ(r.object->DatObjRef, ObjectRef(otherDat));
  EXPECT_EQ(r.object->ParentDevice, ObjectRef(otherParent));
}

// The result starts at -1 and changes only once the page has answered, so a failed creation and a
// failed call end alike. The parent's InitDevRun comes before the check for a page and therefore
// runs in both cases.
TEST(QzToolsPages, APageThatCannotOpenIsAFailedRequest) {
  for (bool failCreate : {true, false}) {
    Rig r;
    r.pages->failCreate = failCreate;
    r.pages->failCall = !failCreate;
    EXPECT_EQ(r.propertyPage(), Value(std::int32_t{-1})) << failCreate;
    EXPECT_EQ(r.host.parent->countCalls("InitDevRun"), 1U) << "the parent still runs";
    EXPECT_EQ(r.object->ParentDevice, ObjectRef(r.host.parent));
  }
  Rig none;  // no page component at all
  // Without a factory createPage throws, and the trap around it turns that into the same -1. The
  // rig only lends its host objects here.
  auto object = std::make_shared<QzToolsDevObj>(nullptr);
  std::vector<Value> args{none.host.savObj, none.host.datObj, Value(), Value()};
  EXPECT_EQ(object->invoke("DevPropertyPage", CallKind::Method, args), Value(std::int32_t{-1}));
}

TEST(QzToolsPages, SetDevPageHandsOnWhatTheFieldsHoldAndFailsToTheCaller) {
  Rig r;
  r.pages->result = 3;
  EXPECT_EQ(r.call("SetDevPage", {r.host.savObj}), Value(std::int32_t{3}));
  ASSERT_EQ(r.pages->log.calls.size(), 1U);
  EXPECT_EQ(r.pages->log.calls[0].how, "first method");
  // No run start or page request has come before, so both fields are still Nothing and are handed
  // on as such.
  EXPECT_EQ(ToObject(r.pages->log.calls[0].datObj), nullptr);
  EXPECT_EQ(ToObject(r.pages->log.calls[0].parent), nullptr);
  EXPECT_TRUE(r.host.sav->calls.empty()) << "no parent lookup";

  r.initDevRun();
  r.call("SetDevPage", {r.host.savObj});
  EXPECT_EQ(ToObject(r.pages->log.calls[1].parent), ObjectRef(r.host.parent));
  // Unlike DevPropertyPage, SetDevPage does not start the parent.
  EXPECT_EQ(r.host.parent->countCalls("InitDevRun"), 0U);

  r.pages->failCreate = true;
  EXPECT_THROW(r.call("SetDevPage", {r.host.savObj}), HostError);
  // Creation must work again here, or the second exception would come from createPage and not from
  // the page's own call.
  r.pages->failCreate = false;
  r.pages->failCall = true;
  EXPECT_THROW(r.call("SetDevPage", {r.host.savObj}), HostError);
}

// These methods return fixed values whatever their arguments, and the empty call logs at the end
// show that none of them touched the parent or SavObj.
TEST(QzToolsMembers, TrivialMembersAndTheLibrarysOwnSpellings) {
  Rig r;
  EXPECT_EQ(r.call("GetDevName"), Value("Zenvar_设置工具"));
  EXPECT_EQ(r.call("RunDevCommand", {r.host.datObj, Value("READ(1,A,B,C,D)")}),
            Value(std::int32_t{0}));
  EXPECT_EQ(r.call("CollectDevDat", {Value(), MakeArray(1), Value()}), Value(std::int32_t{0}));
  EXPECT_EQ(r.call("GetChlType", {MakeArray(0), MakeArray(0)}), Value(std::int32_t{0}));
  EXPECT_EQ(r.call("InitNewDev", {r.host.savObj}), Value(std::int32_t{0}));
  EXPECT_EQ(r.call("InitDevSet", {r.host.savObj, r.host.datObj}), Value(std::int32_t{0}));
  // Both spellings reach the one entry listed as "devType". QzToolsDevObj does not override
  // DevType, DevStyle or DevIONumber, so these values come from its DevObj base.
  EXPECT_EQ(r.object->invoke("DevType", CallKind::PropertyGet, {}), Value(std::int32_t{1}));
  EXPECT_EQ(r.object->invoke("devType", CallKind::PropertyGet, {}), Value(std::int32_t{1}));
  EXPECT_EQ(r.object->invoke("DevStyle", CallKind::PropertyGet, {}), Value(std::int32_t{1}));
  EXPECT_EQ(r.object->invoke("DevIONumber", CallKind::PropertyGet, {}), Value(std::int32_t{0}));
  // DevNumber has no row in kMembers, and asking for it raises an error instead of giving a
  // default.
  EXPECT_THROW(r.object->invoke("DevNumber", CallKind::PropertyGet, {}), HostError);
  EXPECT_TRUE(r.host.parent->calls.empty());
  EXPECT_TRUE(r.host.sav->calls.empty());
}

}  // namespace
}  // namespace qz::qztools
