// The registered type libraries, read back with LoadRegTypeLib, against the
// member tables the components are built from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/Components.h"
#include "frame/DevObj.h"
#include "frame/com/Text.h"

namespace qz::com {
namespace {

std::string Take(BSTR b) {
  std::string s = Utf8(b);
  SysFreeString(b);
  return s;
}

class TypeLibs : public ::testing::TestWithParam<const ComponentIdentity*> {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }
};

TEST_P(TypeLibs, LibraryInterfaceEnumerationsAndClass) {
  const ComponentIdentity& c = *GetParam();
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadRegTypeLib(ToGuid(c.library), c.versionMajor, c.versionMinor, 0, &lib), S_OK)
      << c.libraryName;
  BSTR name = nullptr;
  BSTR doc = nullptr;
  BSTR file = nullptr;
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, &file), S_OK);
  EXPECT_EQ(Take(name), c.libraryName);
  EXPECT_EQ(Take(doc), c.libraryHelpString);
  const std::string helpFile = Take(file);
  EXPECT_EQ(helpFile.empty(), c.libraryHelpFile.empty()) << helpFile;
  TLIBATTR* attr = nullptr;
  lib->GetLibAttr(&attr);
  EXPECT_EQ(attr->wMajorVerNum, c.versionMajor);
  EXPECT_EQ(attr->wMinorVerNum, c.versionMinor);
  EXPECT_EQ(attr->lcid, 0U);
  lib->ReleaseTLibAttr(attr);

  // The interface: every member in interface order with its dispatch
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
  if (SUCCEEDED(face->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)))
    face->GetRefTypeInfo(ref, &vtableFace);
  else
    vtableFace->AddRef();
  vtableFace->GetTypeAttr(&ta);
  const UINT vtableFuncs = ta->cFuncs;
  vtableFace->ReleaseTypeAttr(ta);

  struct Expected {
    std::string name;
    std::int32_t dispid;
    INVOKEKIND kind;
    std::string help;
  };
  std::vector<Expected> expected;
  for (const MemberEntry& m : c.members) {
    const std::string n(m.name);
    const std::string h(m.help);
    if (m.kind == MemberKind::Method) {
      expected.push_back({n, m.dispid, INVOKE_FUNC, h});
    } else {
      expected.push_back({n, m.dispid, INVOKE_PROPERTYGET, h});
      if (m.kind == MemberKind::PropertyGetPut)
        expected.push_back({n, m.dispid, INVOKE_PROPERTYPUT, h});
    }
  }
  ASSERT_EQ(vtableFuncs, expected.size()) << "functions of the interface itself";
  for (UINT k = 0; k < vtableFuncs; ++k) {
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(vtableFace->GetFuncDesc(k, &fd), S_OK);
    BSTR fname = nullptr;
    BSTR fhelp = nullptr;
    vtableFace->GetDocumentation(fd->memid, &fname, &fhelp, nullptr, nullptr);
    EXPECT_EQ(Take(fname), expected[k].name) << k;
    EXPECT_EQ(Take(fhelp), expected[k].help) << expected[k].name;
    EXPECT_EQ(fd->memid, expected[k].dispid) << expected[k].name;
    EXPECT_EQ(fd->invkind, expected[k].kind) << expected[k].name;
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
      EXPECT_EQ(vd->lpvarValue->lVal, e.members[k].value) << e.members[k].name;
      info->ReleaseVarDesc(vd);
    }
    info->Release();
  }

  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(ToGuid(c.coclass), &coclass), S_OK);
  BSTR cname = nullptr;
  coclass->GetDocumentation(MEMBERID_NIL, &cname, nullptr, nullptr, nullptr);
  EXPECT_EQ(Take(cname), "DevObj");
  coclass->Release();
  lib->Release();
}

INSTANTIATE_TEST_SUITE_P(Components, TypeLibs, ::testing::ValuesIn(AllComponents()),
                         [](const auto& param) { return std::string(param.param->libraryName); });

}  // namespace
}  // namespace qz::com
