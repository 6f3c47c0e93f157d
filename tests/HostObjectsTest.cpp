#include <gtest/gtest.h>

#include "frame/HostObjects.h"
#include "sim/SimHost.h"

namespace qz {
namespace {

using sim::Line;
using sim::SimHost;

TEST(LookupParent, AsksDatObjOnlyWhenSavObjFails) {
  auto h = SimHost::Make(Line::Serial);
  auto other = std::make_shared<sim::SimParent>(Line::Serial, h.instrument);
  // datObj gets a parent different from the one savObj gives, so the result shows which of the two
  // was asked.
  h.dat->parent = other;
  h.dat->parentFails = false;

  ObjectRef parent;
  EXPECT_TRUE(host::LookupParent(h.savObj, h.datObj, parent));
  EXPECT_EQ(parent, ObjectRef(h.parent));
  EXPECT_EQ(h.dat->countCalls("ParentDev"), 0U);

  h.sav->parentFails = true;
  EXPECT_TRUE(host::LookupParent(h.savObj, h.datObj, parent));
  EXPECT_EQ(parent, ObjectRef(other));
  EXPECT_EQ(h.dat->countCalls("ParentDev"), 1U);

  // Both fail: the reference keeps what it held.
  h.dat->parentFails = true;
  EXPECT_FALSE(host::LookupParent(h.savObj, h.datObj, parent));
  EXPECT_EQ(parent, ObjectRef(other));

  // A successful read that yields Nothing is final.
  h.sav->parentFails = false;
  h.sav->parent = nullptr;
  EXPECT_TRUE(host::LookupParent(h.savObj, h.datObj, parent));
  EXPECT_EQ(parent, nullptr);
  // Still 2: one call when savObj failed and one when both failed. Nothing from savObj counts as
  // an answer, so datObj was not asked again.
  EXPECT_EQ(h.dat->countCalls("ParentDev"), 2U);

  // Empty host references fail both reads without raising.
  ObjectRef kept = h.parent;
  EXPECT_FALSE(host::LookupParent(Value(), Value(), kept));
  EXPECT_EQ(kept, ObjectRef(h.parent));
}

TEST(SavObjRecord, GetDatYieldsItemsInOrderAndLeavesTheVariableOnFailure) {
  auto h = SimHost::Make(Line::Serial);
  h.sav->items = {std::int32_t{3}, std::string("text"), Int32Array{7, 8, 9}};
  host::SetStartPos(h.savObj);
  ASSERT_EQ(h.sav->lastCall("SetStartPos")->args.at(0), Value(std::int16_t{0}));

  std::int32_t n = -1;
  host::GetDat(h.savObj, n);
  EXPECT_EQ(n, 3);
  std::int32_t wrong = 42;
  // The failed read still moves past the text: the next GetDat receives the array that follows it,
  // not the text again.
  EXPECT_THROW(host::GetDat(h.savObj, wrong), HostError);  // a text stands here
  EXPECT_EQ(wrong, 42);
  Int32Array table(2, 0);
  host::GetDat(h.savObj, table);
  // Three numbers are stored but table was made with two elements, so only the first two arrive.
  EXPECT_EQ(table, (Int32Array{7, 8}));  // the variable keeps its size
  std::string past = "kept";
  EXPECT_THROW(host::GetDat(h.savObj, past), HostError);
  EXPECT_EQ(past, "kept");

  host::SetStartPos(h.savObj);
  host::GetDat(h.savObj, n);
  EXPECT_EQ(n, 3);
}

TEST(DataObjects, LookupAndStoreByName) {
  auto h = SimHost::Make(Line::Serial);
  h.dat->define("Tank1", Value(12.5));
  std::string name = "TANK1";
  Value v;
  EXPECT_EQ(host::GetValueFromName(h.datObj, name, v), 0);
  EXPECT_EQ(v, Value(12.5));
  std::string unknown = "nope";
  Value untouched(1.0);
  // An unknown name is reported by the return value and not by an exception, whereas a store that
  // the host refuses, below, throws.
  EXPECT_EQ(host::GetValueFromName(h.datObj, unknown, untouched), -1);
  EXPECT_EQ(untouched, Value(1.0));

  Value nv(99.0);
  host::SetValueFromName(h.datObj, name, nv);
  EXPECT_EQ(h.dat->valueOf("tank1"), Value(99.0));
  h.dat->raiseOnStore = true;
  EXPECT_THROW(host::SetValueFromName(h.datObj, name, nv), HostError);
}

TEST(ParentOperations, ArgumentsAndByReferenceResults) {
  auto h = SimHost::Make(Line::Modem);
  std::string text = "child";
  std::int32_t number = 4;
  host::RegistChild(h.parent, text, number);
  const sim::CallRecord* call = h.parent->lastCall("RegistChild");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->args, (std::vector<Value>{Value("child"), Value(std::int32_t{4})}));
  host::ListenPhone(h.parent);
  EXPECT_EQ(h.parent->countCalls("ListenPhone"), 1U);
  host::ParentInitDevRun(h.parent, h.savObj, h.datObj);
  EXPECT_EQ(h.parent->lastCall("InitDevRun")->args.at(0), h.savObj);

  h.parent->missingMembers.insert("ListenPhone");
  try {
    host::ListenPhone(h.parent);
    FAIL() << "missing member answered";
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::MemberMissing);
  }
  // A null parent raises the same exception type as a missing member, so one handler covers both.
  EXPECT_THROW(host::ListenPhone(nullptr), HostError);
}

}  // namespace
}  // namespace qz
