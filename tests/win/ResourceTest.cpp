// The resources of the three component DLLs: the version block the platform
// shows and reads for self-registration, and the embedded type library.
// Usage: qz_resource_tests [gtest flags] FILE...  (the DLLs and qzhost.exe,
// matched to the components by file name).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <optional>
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

// The file among the arguments named `name` (without regard to case), as a
// Windows path ("" when absent). Unix paths given by the build are reached
// through Wine's drive Z:.
std::wstring FileNamed(const std::wstring& name) {
  const std::wstring want = Lower(name);
  for (const std::string& arg : DllArgs()) {
    std::wstring path = Wide(arg);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (!path.empty() && path.front() == L'\\') path = L"Z:" + path;
    const std::size_t slash = path.find_last_of(L'\\');
    const std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (Lower(base) == want) return path;
  }
  return {};
}

std::wstring DllOf(const qz::ComponentIdentity& c) {
  return FileNamed(Wide(c.fileStem) + L".dll");
}

// A file's version block, as the platform reads it.
class VersionBlock {
 public:
  explicit VersionBlock(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return;
    block_.resize(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block_.data())) block_.clear();
  }
  [[nodiscard]] bool present() const { return !block_.empty(); }
  [[nodiscard]] const VS_FIXEDFILEINFO* fixed() const {
    void* fixed = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block_.data(), L"\\", &fixed, &len) || len < sizeof(VS_FIXEDFILEINFO)) {
      return nullptr;
    }
    return static_cast<const VS_FIXEDFILEINFO*>(fixed);
  }
  [[nodiscard]] std::pair<WORD, WORD> translation() const {
    void* words = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", &words, &len) || len < 4) {
      return {0, 0};
    }
    return {static_cast<WORD*>(words)[0], static_cast<WORD*>(words)[1]};
  }
  // The entry `name` of the US English/Unicode string table; nullopt when
  // the table has no such entry.
  [[nodiscard]] std::optional<std::wstring> text(const std::wstring& name) const {
    const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
    void* text = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block_.data(), query.c_str(), &text, &len)) return std::nullopt;
    std::wstring got =
        text == nullptr ? std::wstring() : std::wstring(static_cast<wchar_t*>(text), len);
    while (!got.empty() && got.back() == L'\0') got.pop_back();
    return got;
  }

 private:
  std::vector<BYTE> block_;
};

std::string Narrow(const std::wstring& s) {
  return {s.begin(), s.end()};
}

// The package's version as the fixed block holds it: major.minor and
// patch.0 in two double words.
constexpr DWORD kVersionMS = (QZ_VERSION_MAJOR << 16) | QZ_VERSION_MINOR;
constexpr DWORD kVersionLS = QZ_VERSION_PATCH << 16;

// Every shipped binary's entries: the fixed version is the package's, its
// maker and copyright are the package's, and it says what it is.
void ExpectPackageIdentity(const VersionBlock& block, DWORD fileType) {
  const VS_FIXEDFILEINFO* fixed = block.fixed();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, kVersionMS);
  EXPECT_EQ(fixed->dwFileVersionLS, kVersionLS);
  EXPECT_EQ(fixed->dwProductVersionMS, kVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, kVersionLS);
  EXPECT_EQ(fixed->dwFileType, fileType);
  EXPECT_EQ(block.translation(), std::make_pair(WORD{0x0409}, WORD{1200}));
  EXPECT_EQ(block.text(L"CompanyName"), std::optional<std::wstring>(L"QZ device drivers"));
  const auto copyright = block.text(L"LegalCopyright");
  ASSERT_TRUE(copyright.has_value());
  EXPECT_NE(copyright->find(L"QZ device drivers"), std::wstring::npos) << Narrow(*copyright);
  const auto description = block.text(L"FileDescription");
  ASSERT_TRUE(description.has_value());
  EXPECT_GE(description->size(), 10u) << Narrow(*description);
}

class ComponentDll : public testing::TestWithParam<const qz::ComponentIdentity*> {
 protected:
  void SetUp() override {
    path_ = DllOf(*GetParam());
    ASSERT_FALSE(path_.empty()) << GetParam()->fileStem << ".dll was not given";
  }
  std::wstring path_;
};

// The version block: the package's version, maker and a description; the
// string table with the library and file names, the version text hosts know
// ("1.00" for 1.0), and the empty OLESelfRegister entry that marks the DLL
// as self-registering.
TEST_P(ComponentDll, VersionBlockNamesTheComponent) {
  const qz::ComponentIdentity& c = *GetParam();
  const VersionBlock block(path_);
  ASSERT_TRUE(block.present());
  ExpectPackageIdentity(block, VFT_DLL);

  const std::wstring versionText = std::to_wstring(QZ_VERSION_MAJOR) + L"." +
                                   (QZ_VERSION_MINOR < 10 ? L"0" : L"") +
                                   std::to_wstring(QZ_VERSION_MINOR);
  const std::map<std::wstring, std::wstring> strings{
      {L"FileVersion", versionText},
      {L"ProductVersion", versionText},
      {L"ProductName", Wide(c.libraryName)},
      {L"InternalName", Wide(c.fileStem)},
      {L"OriginalFilename", Wide(c.fileStem) + L".dll"},
      {L"OLESelfRegister", L""},
  };
  for (const auto& [name, want] : strings) {
    EXPECT_EQ(block.text(name), std::optional<std::wstring>(want)) << Narrow(name);
  }
  const auto description = block.text(L"FileDescription");
  ASSERT_TRUE(description.has_value());
  EXPECT_EQ(description->rfind(Wide(c.libraryName), 0), 0u) << Narrow(*description);
}

// The other shipped binaries: qzhost.exe, the bench host beside the DLLs,
// and QzSampleLine.dll, the sample scripts' parent device. A block of their
// kind with the package's version as text too (as `qzhost.exe --version`
// prints it).
struct Shipped {
  const wchar_t* file;
  const wchar_t* stem;
  DWORD type;
};
class ShippedBinary : public testing::TestWithParam<Shipped> {};

TEST_P(ShippedBinary, VersionBlockNamesThePackage) {
  const Shipped& s = GetParam();
  const std::wstring path = FileNamed(s.file);
  ASSERT_FALSE(path.empty()) << Narrow(s.file) << " was not given";
  const VersionBlock block(path);
  ASSERT_TRUE(block.present());
  ExpectPackageIdentity(block, s.type);
  const std::wstring version = Wide(QZ_VERSION);
  EXPECT_EQ(block.text(L"FileVersion"), std::optional<std::wstring>(version));
  EXPECT_EQ(block.text(L"ProductVersion"), std::optional<std::wstring>(version));
  EXPECT_EQ(block.text(L"ProductName"), std::optional<std::wstring>(L"QZ device drivers"));
  EXPECT_EQ(block.text(L"InternalName"), std::optional<std::wstring>(s.stem));
  EXPECT_EQ(block.text(L"OriginalFilename"), std::optional<std::wstring>(s.file));
}

INSTANTIATE_TEST_SUITE_P(Package, ShippedBinary,
                         testing::Values(Shipped{L"qzhost.exe", L"qzhost", VFT_APP},
                                         Shipped{L"QzSampleLine.dll", L"QzSampleLine", VFT_DLL}),
                         [](const testing::TestParamInfo<Shipped>& param) {
                           return Narrow(param.param.stem);
                         });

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
