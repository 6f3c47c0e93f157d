// The registered type libraries, read back with LoadRegTypeLib, against the
// member tables the components are built from.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "components/Components.h"
#include "frame/DevObj.h"
#include "frame/com/Slots.h"
#include "frame/com/Text.h"

namespace qz::com {
namespace {

// Runs two checks for each component from AllComponents(), both against the hand-written tables in
// ExpectedFunctions, picked by library name. One test loads the registered library and walks its
// interface, enumerations and class; the other walks the slots SlotsOf gives for the device
// object. Since both compare row by row with the same table, a table's row order stands for vtable
// order on both sides. The libraries must be registered before the tests run, and strings read
// from them pass through Take, which consumes the BSTR.
std::string Take(BSTR b) {
  std::string s = Utf8(b);
  SysFreeString(b);
  return s;
}

// One function of the interface's own part, in vtable order.
struct Expected {
  std::string name;
  std::int32_t dispid;
  INVOKEKIND kind;
  // Compared as UTF-8 with the text read back, so an empty string here demands empty text there.
  std::string help;
};

constexpr INVOKEKIND kFunc = INVOKE_FUNC;
constexpr INVOKEKIND kGet = INVOKE_PROPERTYGET;
constexpr INVOKEKIND kPut = INVOKE_PROPERTYPUT;

// The functions of each library's interface after IDispatch's seven, in
// vtable order: a read/write property as its get, then its put.
const std::vector<Expected>& ExpectedFunctions(std::string_view library) {
  // Row order is the vtable order and cannot be replaced by sorting on dispid: the 0x6803
  // properties count down, from DevType at 0x68030007 to InputRange at 0x68030000, while the
  // methods count up from 0x60030008. A get and its put are two rows with one dispid.
  static const std::vector<Expected> qz34m = {
      {"DevNumber", 0x40030000, kGet, ""},
      {"DevNumber", 0x40030000, kPut, ""},
      {"InitDevRun", 0x60030008, kFunc, ""},
      {"RunDevCommand", 0x60030009, kFunc, ""},
      {"CollectDevDat", 0x6003000A, kFunc, ""},
      {"GetDevName", 0x6003000B, kFunc, ""},
      {"GetDevHelp", 0x6003000C, kFunc, ""},
      {"SetDevPage", 0x6003000D, kFunc, ""},
      {"InitNewDev", 0x6003000E, kFunc, ""},
      {"InitDevSet", 0x6003000F, kFunc, ""},
      {"GetChlType", 0x60030010, kFunc, ""},
      {"DevType", 0x68030007, kGet, "设备类型"},
      {"DevStyle", 0x68030006, kGet, "设备类别"},
      {"DevChannel", 0x68030005, kGet, "设备通道数"},
      {"DevIONumber", 0x68030004, kGet, "IO地址个数"},
      {"DevBaseIO", 0x68030003, kGet, ""},
      {"Setpoint", 0x68030002, kGet, "设置小数点位数"},
      {"Setpoint", 0x68030002, kPut, "设置小数点位数"},
      {"设置回路", 0x68030001, kGet, ""},
      {"设置回路", 0x68030001, kPut, ""},
      {"InputRange", 0x68030000, kGet, "输入范围"},
      {"InputRange", 0x68030000, kPut, "输入范围"},
  };
  // With seven 0x6803 properties (0 to 6), the methods start at 0x60030007, so adding a property
  // shifts the method identifiers as well as its own group.
  static const std::vector<Expected> qz46 = {
      {"DevNumber", 0x40030000, kGet, "模块地址"},
      {"DevNumber", 0x40030000, kPut, "模块地址"},
      {"StrPhone", 0x40030001, kGet, ""},
      {"StrPhone", 0x40030001, kPut, ""},
      {"InitDevRun", 0x60030007, kFunc, ""},
      {"RunDevCommand", 0x60030008, kFunc, ""},
      {"CollectDevDat", 0x60030009, kFunc, ""},
      {"GetDevName", 0x6003000A, kFunc, ""},
      {"GetDevHelp", 0x6003000B, kFunc, ""},
      {"SetDevPage", 0x6003000C, kFunc, ""},
      {"InitNewDev", 0x6003000D, kFunc, ""},
      {"InitDevSet", 0x6003000E, kFunc, ""},
      {"GetChlType", 0x6003000F, kFunc, ""},
      {"DevType", 0x68030006, kGet, "设备类型"},
      {"DevStyle", 0x68030005, kGet, "设备类别"},
      {"DevChannel", 0x68030004, kGet, "设备通道数"},
      {"DevIONumber", 0x68030003, kGet, "IO地址个数"},
      {"DevBaseIO", 0x68030002, kGet, ""},
      {"Setpoint", 0x68030001, kGet, "设置小数点位数"},
      {"Setpoint", 0x68030001, kPut, "设置小数点位数"},
      {"InputRange", 0x68030000, kGet, "输入范围"},
      {"InputRange", 0x68030000, kPut, "输入范围"},
  };
  // Names are compared exactly, so the lower-case devType matters here.
  static const std::vector<Expected> qztools = {
      {"InitDevRun", 0x60030005, kFunc, ""},
      {"RunDevCommand", 0x60030006, kFunc, ""},
      {"DevPropertyPage", 0x60030007, kFunc, ""},
      {"CollectDevDat", 0x60030008, kFunc, ""},
      {"GetDevName", 0x60030009, kFunc, ""},
      {"GetDevHelp", 0x6003000A, kFunc, ""},
      {"SetDevPage", 0x6003000B, kFunc, ""},
      {"InitNewDev", 0x6003000C, kFunc, ""},
      {"InitDevSet", 0x6003000D, kFunc, ""},
      {"GetChlType", 0x6003000E, kFunc, ""},
      {"devType", 0x68030004, kGet, "设备类型"},
      {"DevStyle", 0x68030003, kGet, "设备类别"},
      {"DevChannel", 0x68030002, kGet, "设备通道数"},
      {"DevIONumber", 0x68030001, kGet, "IO地址个数"},
      {"DevBaseIO", 0x68030000, kGet, ""},
  };
  static const std::vector<Expected> none;
  if (library == "QZ34M") return qz34m;
  if (library == "QZ46") return qz46;
  if (library == "QzTools") return qztools;
  // ADD_FAILURE records the failure without returning, which a function with a return value needs.
  // The empty table then stops the caller at its size assertion, unless it has no functions to
  // compare.
  ADD_FAILURE() << "no expected functions for " << library;
  return none;
}

class TypeLibs : public ::testing::TestWithParam<const ComponentIdentity*> {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }
};

TEST_P(TypeLibs, LibraryInterfaceEnumerationsAndClass) {
  const ComponentIdentity& c = *GetParam();
  ITypeLib* lib = nullptr;
  // The lookup goes through the registry, with locale 0 for the neutral library.
  ASSERT_EQ(LoadRegTypeLib(ToGuid(c.library), c.versionMajor, c.versionMinor, 0, &lib), S_OK)
      << c.libraryName;
  BSTR name = nullptr;
  BSTR doc = nullptr;
  BSTR file = nullptr;
  // Index -1 asks for the documentation of the library itself rather than one of its types.
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, &file), S_OK);
  EXPECT_EQ(Take(name), c.libraryName);
  EXPECT_EQ(Take(doc), c.libraryHelpString);
  const std::string helpFile = Take(file);
  // Only the presence of a help file is compared, not its path.
  EXPECT_EQ(helpFile.empty(), c.libraryHelpFile.empty()) << helpFile;
  TLIBATTR* attr = nullptr;
  lib->GetLibAttr(&attr);
  // LoadRegTypeLib may settle for a higher minor version under the same major, so the numbers are
  // read back to pin what was loaded.
  EXPECT_EQ(attr->wMajorVerNum, c.versionMajor);
  EXPECT_EQ(attr->wMinorVerNum, c.versionMinor);
  EXPECT_EQ(attr->lcid, 0U);
  lib->ReleaseTLibAttr(attr);

  // The interface: every function in vtable order with its dispatch
  // identifier and help string; a read/write property as get then put.
  ITypeInfo* face = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(ToGuid(c.iface), &face), S_OK);
  TYPEATTR* ta = nullptr;
  face->GetTypeAttr(&ta);
  EXPECT_NE(ta->wTypeFlags & TYPEFLAG_FDUAL, 0);
  EXPECT_NE(ta->wTypeFlags & TYPEFLAG_FHIDDEN, 0);
  EXPECT_NE(ta->wTypeFlags & TYPEFLAG_FNONEXTENSIBLE, 0);
  const UINT funcs = ta->cFuncs;
  face->ReleaseTypeAttr(ta);
  ITypeInfo* vtableFace = face;
  HREFTYPE ref = 0;
  // For a dual interface, index -1 leads from the dispatch view to its vtable view, whose
  // functions exclude those inherited from IDispatch. If there is no such partner, the same object
  // is used with an extra reference, so the two Release calls below balance either way.
  if (SUCCEEDED(face->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)))
    face->GetRefTypeInfo(ref, &vtableFace);
  else
    vtableFace->AddRef();
  vtableFace->GetTypeAttr(&ta);
  const UINT vtableFuncs = ta->cFuncs;
  vtableFace->ReleaseTypeAttr(ta);

  const std::vector<Expected>& expected = ExpectedFunctions(c.libraryName);
  // This must stop the test on a mismatch, because the loop indexes expected by k.
  ASSERT_EQ(vtableFuncs, expected.size()) << "functions of the interface itself";
  for (UINT k = 0; k < vtableFuncs; ++k) {
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(vtableFace->GetFuncDesc(k, &fd), S_OK);
    BSTR fname = nullptr;
    BSTR fhelp = nullptr;
    // Documentation is looked up by memid, which a get and its put share; that is why the tables
    // repeat the name and help text in both rows.
    vtableFace->GetDocumentation(fd->memid, &fname, &fhelp, nullptr, nullptr);
    EXPECT_EQ(Take(fname), expected[k].name) << k;
    EXPECT_EQ(Take(fhelp), expected[k].help) << expected[k].name;
    EXPECT_EQ(fd->memid, expected[k].dispid) << expected[k].name;
    EXPECT_EQ(fd->invkind, expected[k].kind) << expected[k].name;
    // IDispatch takes the first seven slots, so row 0 sits at 7 * 8 = 56 bytes with 8-byte
    // pointers, or 28 with 4-byte ones.
    EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + k) * sizeof(void*))) << expected[k].name;
    vtableFace->ReleaseFuncDesc(fd);
  }
  (void)funcs;
  vtableFace->Release();
  face->Release();

  // Enumerations with their members and values.
  for (const EnumDesc& e : c.enums) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(ToGuid(e.guid), &info), S_OK) << e.name;
    BSTR ename = nullptr;
    // MEMBERID_NIL selects the type's own name instead of a member's.
    info->GetDocumentation(MEMBERID_NIL, &ename, nullptr, nullptr, nullptr);
    EXPECT_EQ(Take(ename), e.name);
    info->GetTypeAttr(&ta);
    ASSERT_EQ(ta->cVars, e.members.size()) << e.name;
    info->ReleaseTypeAttr(ta);
    for (UINT k = 0; k < e.members.size(); ++k) {
      VARDESC* vd = nullptr;
      info->GetVarDesc(k, &vd);
      BSTR vname = nullptr;
      info->GetDocumentation(vd->memid, &vname, nullptr, nullptr, nullptr);
      EXPECT_EQ(Take(vname), e.members[k].name);
      // Enumeration members are constants, so the value is reached through lpvarValue. It belongs
      // to the VARDESC and must be read before ReleaseVarDesc.
      EXPECT_EQ(vd->lpvarValue->lVal, e.members[k].value) << e.members[k].name;
      info->ReleaseVarDesc(vd);
    }
    info->Release();
  }

  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(ToGuid(c.coclass), &coclass), S_OK);
  BSTR cname = nullptr;
  coclass->GetDocumentation(MEMBERID_NIL, &cname, nullptr, nullptr, nullptr);
  // The class name is the same literal for every component, unlike the names taken from its
  // identity.
  EXPECT_EQ(Take(cname), "DevObj");
  coclass->Release();
  lib->Release();
}

// The device object lays its vtable out in the order the library describes.
TEST_P(TypeLibs, TheDeviceObjectsSlotsAreTheLibrarysFunctions) {
  const ComponentIdentity& c = *GetParam();
  const std::vector<Slot> slots = SlotsOf(c);
  const std::vector<Expected>& expected = ExpectedFunctions(c.libraryName);
  // Equal sizes also show that SlotsOf leaves out IDispatch's seven functions, as the tables do.
  ASSERT_EQ(slots.size(), expected.size());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    // Any use other than Method or Get is taken as a put.
    const INVOKEKIND kind = slots[k].use == SlotUse::Method ? kFunc
                            : slots[k].use == SlotUse::Get  ? kGet
                                                            : kPut;
    EXPECT_EQ(slots[k].member->name, expected[k].name) << k;
    EXPECT_EQ(slots[k].member->dispid, expected[k].dispid) << expected[k].name;
    EXPECT_EQ(kind, expected[k].kind) << expected[k].name;
  }
}

// The library name becomes the test's suffix, such as QZ34M, so it must be unique and limited to
// characters GoogleTest accepts. A component added to AllComponents() also needs its table in
// ExpectedFunctions.
INSTANTIATE_TEST_SUITE_P(Components, TypeLibs, ::testing::ValuesIn(AllComponents()),
                         [](const auto& param) { return std::string(param.param->libraryName); });

}  // namespace
}  // namespace qz::com
