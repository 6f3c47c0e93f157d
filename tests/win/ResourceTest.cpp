// The resources of the three component DLLs: the version block the platform
// shows and reads for self-registration, and the embedded type library.
// Usage: qz_resource_tests [gtest flags] DLL...  (the DLLs are matched to the
// components by file name).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "components/Components.h"

namespace {

std::vector<std::string>& DllArgs() {
  static std::vector<std::string> args;
  return args;
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::wstring Lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

// The DLL of `c` among the arguments, as a Windows path ("" when absent).
// Unix paths given by the build are reached through Wine's drive Z:.
std::wstring DllOf(const qz::ComponentIdentity& c) {
  const std::wstring want = Lower(Wide(c.fileStem) + L".dll");
  for (const std::string& arg : DllArgs()) {
    std::wstring path = Wide(arg);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (!path.empty() && path.front() == L'\\') path = L"Z:" + path;
    const std::size_t slash = path.find_last_of(L'\\');
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (Lower(name) == want) return path;
  }
  return {};
}

class ComponentDll : public testing::TestWithParam<const qz::ComponentIdentity*> {
 protected:
  void SetUp() override {
    path_ = DllOf(*GetParam());
    ASSERT_FALSE(path_.empty()) << GetParam()->fileStem << ".dll was not given";
  }
  std::wstring path_;
};

// The version block: fixed version 1.0.0.0, the US English/Unicode string
// table with the library and file names, and the empty OLESelfRegister
// entry that marks the DLL as self-registering.
TEST_P(ComponentDll, VersionBlockNamesTheComponent) {
  const qz::ComponentIdentity& c = *GetParam();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &len));
  ASSERT_GE(len, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);

  const std::map<std::wstring, std::wstring> strings{
      {L"FileVersion", L"1.00"},
      {L"ProductVersion", L"1.00"},
      {L"ProductName", Wide(c.libraryName)},
      {L"InternalName", Wide(c.fileStem)},
      {L"OriginalFilename", Wide(c.fileStem) + L".dll"},
      {L"OLESelfRegister", L""},
  };
  for (const auto& [name, want] : strings) {
    const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
    wchar_t* text = nullptr;
    len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &len))
        << "no " << std::string(name.begin(), name.end());
    std::wstring got = text == nullptr ? std::wstring() : std::wstring(text, len);
    while (!got.empty() && got.back() == L'\0') got.pop_back();
    EXPECT_TRUE(got == want) << std::string(name.begin(), name.end());
  }
}

// The type library is embedded as resource 1 and is the component's own:
// its identifier, version and bitness.
TEST_P(ComponentDll, EmbedsItsTypeLibrary) {
  const qz::ComponentIdentity& c = *GetParam();
  ITypeLib* lib = nullptr;
  ASSERT_GE(LoadTypeLibEx(path_.c_str(), REGKIND_NONE, &lib), 0);
  TLIBATTR* attr = nullptr;
  ASSERT_GE(lib->GetLibAttr(&attr), 0);
  EXPECT_EQ(attr->guid.Data1, c.library.data1);
  EXPECT_EQ(attr->guid.Data2, c.library.data2);
  EXPECT_EQ(attr->guid.Data3, c.library.data3);
  EXPECT_EQ(attr->wMajorVerNum, c.versionMajor);
  EXPECT_EQ(attr->wMinorVerNum, c.versionMinor);
  EXPECT_EQ(attr->syskind, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
  lib->ReleaseTLibAttr(attr);

  BSTR name = nullptr;
  ASSERT_GE(lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(std::wstring(name, SysStringLen(name)) == Wide(c.libraryName));
  SysFreeString(name);
  lib->Release();
}

INSTANTIATE_TEST_SUITE_P(Components, ComponentDll, testing::ValuesIn(qz::AllComponents()),
                         [](const testing::TestParamInfo<const qz::ComponentIdentity*>& param) {
                           return std::string(param.param->libraryName);
                         });

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) DllArgs().emplace_back(argv[i]);
  return RUN_ALL_TESTS();
}
