// The component's trace as an integrator switches it on: the file named by
// the environment or the registry (current user before local machine), the
// size setting, and a device's lines through the system's file calls.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/DevObj.h"
#include "frame/com/TraceConfig.h"

namespace qz::com {
namespace {

namespace fs = std::filesystem;

// A library name no component has: its keys are this test's own.
constexpr wchar_t kLibrary[] = L"QzTraceConfigTest";
constexpr wchar_t kKey[] = L"Software\\QZDrivers\\QzTraceConfigTest";

std::wstring TempFolder() {
  std::wstring path(MAX_PATH + 1, L'\0');
  path.resize(GetTempPathW(static_cast<DWORD>(path.size()), path.data()));
  return path;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Clears the environment and this test's keys before and after each case.
class TraceConfig : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    SetEnvironmentVariableW(L"QZ_TRACE_FILE", nullptr);
    SetEnvironmentVariableW(L"QZ_TRACE_MAX_KB", nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  }
  static void SetText(HKEY root, const wchar_t* name, const std::wstring& value,
                      DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetKeyValueW(root, kKey, name, type, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static void SetNumber(HKEY root, const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(root, kKey, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  }
};

TEST_F(TraceConfig, NothingNamedMeansNoTrace) {
  EXPECT_FALSE(ReadTraceSettings(kLibrary));
  SetEnvironmentVariableW(L"QZ_TRACE_MAX_KB", L"128");  // a size alone switches nothing on
  SetText(HKEY_CURRENT_USER, L"TraceFile", L"");
  EXPECT_FALSE(ReadTraceSettings(kLibrary));
}

TEST_F(TraceConfig, TheEnvironmentComesFirst) {
  SetText(HKEY_CURRENT_USER, L"TraceFile", L"C:\\from-registry.log");
  SetNumber(HKEY_CURRENT_USER, L"TraceMaxKB", 256);
  SetEnvironmentVariableW(L"QZ_TRACE_FILE", L"C:\\from-environment.log");
  std::optional<TraceSettings> s = ReadTraceSettings(kLibrary);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, L"C:\\from-environment.log");
  EXPECT_EQ(s->maxKB, 256U);  // each value on its own

  SetEnvironmentVariableW(L"QZ_TRACE_MAX_KB", L" 2048 ");
  s = ReadTraceSettings(kLibrary);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->maxKB, 2048U);
  SetEnvironmentVariableW(L"QZ_TRACE_MAX_KB", L"lots");
  EXPECT_EQ(ReadTraceSettings(kLibrary)->maxKB, kTraceMaxKBDefault);
}

TEST_F(TraceConfig, CurrentUserBeforeLocalMachineAndVariablesExpanded) {
  SetText(HKEY_LOCAL_MACHINE, L"TraceFile", L"C:\\machine.log");
  SetNumber(HKEY_LOCAL_MACHINE, L"TraceMaxKB", 99999999);
  std::optional<TraceSettings> s = ReadTraceSettings(kLibrary);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, L"C:\\machine.log");
  EXPECT_EQ(s->maxKB, kTraceMaxKBMax);

  SetText(HKEY_CURRENT_USER, L"TraceFile", L"%QZ_TRACE_TEST_DIR%\\user.log", REG_EXPAND_SZ);
  SetText(HKEY_CURRENT_USER, L"TraceMaxKB", L"512");
  SetEnvironmentVariableW(L"QZ_TRACE_TEST_DIR", L"D:\\logs");
  s = ReadTraceSettings(kLibrary);
  SetEnvironmentVariableW(L"QZ_TRACE_TEST_DIR", nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, L"D:\\logs\\user.log");
  EXPECT_EQ(s->maxKB, 512U);
}

// A component of the tests' own: the trace needs its library name only.
const ComponentIdentity kTestIdentity{"QZTEST", "QzTest", 1,      0,      "", "", "QzTest.DevObj",
                                      "",       Guid{},   Guid{}, Guid{}, {}, {}};

class StatsDevice final : public DevObj {
 public:
  StatsDevice() : DevObj(kTestIdentity) {}
  [[nodiscard]] const LinkStats* exchangeStats() const override { return &stats; }
  [[nodiscard]] std::string settingsText() override { return "DevNumber=3 loops=2"; }
  void runStart() { reportRunStart(); }
  TraceTarget& target() { return trace(); }
  LinkStats stats;
};

// A device attached as the component's creation code does it, the file
// named by the environment under a folder with a non-ASCII name.
TEST_F(TraceConfig, ADeviceWritesItsLinesToTheNamedFile) {
  const fs::path folder = fs::path(TempFolder()) / L"qz_trace_\u56DE\u8DEF";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path log = folder / L"trace.log";
  SetEnvironmentVariableW(L"QZ_TRACE_FILE", log.wstring().c_str());

  StatsDevice a;
  StatsDevice b;
  {
    std::unique_ptr<DeviceTrace> traceA = AttachDllTrace(a, kLibrary);
    std::unique_ptr<DeviceTrace> traceB = AttachDllTrace(b, kLibrary);
    ASSERT_TRUE(traceA);
    ASSERT_TRUE(traceB);
    ASSERT_EQ(a.target().sink, &traceA->sink());
    a.runStart();
    const std::uint8_t request[] = {0x83, 0x83, 0x52, 0x0B, 0x00, 0x00, 0x55, 0x0B};
    ExchangeEvent e;
    e.timeMs = 1'797'460'639'123;
    e.device = b.target().device;
    e.address = 3;
    e.request = request;
    e.outcome = ExchangeOutcome::NoParent;
    e.error = "no parent device";
    b.stats.record(e.outcome, false, 0, 40);
    b.target().sink->exchange(e);
  }
  EXPECT_EQ(a.target().sink, nullptr);
  EXPECT_EQ(b.target().sink, nullptr);

  std::vector<std::string> lines;
  std::istringstream in(ReadAll(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4U) << ReadAll(log);
  EXPECT_NE(lines[0].find("Z QZTEST dev"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" run-start DevNumber=3 loops=2"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].substr(0, 25), "2026-12-16T22:37:19.123Z ");
  EXPECT_NE(lines[1].find(" exchange addr=3 try=1 no-parent result=0 error=\"no parent device\" "
                          "dur_us=0 tx=[83 83 52 0B 00 00 55 0B] rx=[]"),
            std::string::npos)
      << lines[1];
  // At destruction, B's trace first (declared last), then A's.
  EXPECT_NE(lines[2].find(" stats exchanges=1 ok=0 no-parent=1 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" stats exchanges=0 ok=0 "), std::string::npos) << lines[3];
  fs::remove_all(folder);
}

TEST(TraceWin32Output, RotatesToTwoFilesAndSkipsWhatCannotBeOpened) {
  const fs::path folder = fs::path(TempFolder()) / L"qz_trace_rotation";
  fs::remove_all(folder);
  fs::create_directories(folder / L"sub");
  const fs::path log = folder / L"trace.log";
  const std::uint64_t maxBytes = std::uint64_t{kTraceMaxKBMin} * 1024;
  {
    TraceFile file(MakeWin32TraceOutput(log.wstring()), maxBytes);
    const std::string line(99, 'x');
    for (int i = 0; i < 2000; ++i) file.write(line + "\n");  // three files' worth
  }
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().wstring());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"sub", L"trace.log", L"trace.log.1"}));
  EXPECT_LE(fs::file_size(log), maxBytes);
  EXPECT_GT(fs::file_size(folder / L"trace.log.1") + 100, maxBytes);
  EXPECT_EQ((fs::file_size(log) + fs::file_size(folder / L"trace.log.1")) % 100, 0U);

  for (const fs::path& bad : {folder / L"sub", folder / L"missing" / L"trace.log"}) {
    TraceFile file(MakeWin32TraceOutput(bad.wstring()), maxBytes);
    file.write("line\n");
  }
  EXPECT_TRUE(fs::is_empty(folder / L"sub"));
  EXPECT_FALSE(fs::exists(folder / L"missing"));
  fs::remove_all(folder);
}

// Two writers of one path that know nothing of each other, as two components
// of one process: the file is renamed while the other one holds it open.
TEST(TraceWin32Output, TwoWritersOfOnePathRotateIt) {
  const fs::path folder = fs::path(TempFolder()) / L"qz_trace_two_writers";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path log = folder / L"trace.log";
  const std::uint64_t maxBytes = std::uint64_t{kTraceMaxKBMin} * 1024;
  {
    TraceFile a(MakeWin32TraceOutput(log.wstring()), maxBytes);
    TraceFile b(MakeWin32TraceOutput(log.wstring()), maxBytes);
    for (int n = 1; n <= 5000; ++n) {  // two rotations
      char line[32];
      std::snprintf(line, sizeof line, "line %06d padding padding\n", n);
      (n % 2 == 0 ? a : b).write(line);
    }
  }
  const fs::path older = folder / L"trace.log.1";
  ASSERT_TRUE(fs::exists(older));
  // Each writer may put one line more than the bound into a file the other
  // one set aside under it.
  EXPECT_LE(fs::file_size(log), maxBytes + 28);
  EXPECT_LE(fs::file_size(older), maxBytes + 28);
  const std::string newest = ReadAll(log);
  ASSERT_GE(newest.size(), 28U);
  EXPECT_EQ(newest.substr(newest.size() - 28), "line 005000 padding padding\n");
  // No line lost between the two files, none broken.
  const std::string both = ReadAll(older) + newest;
  EXPECT_EQ(both.size() % 28, 0U);
  int expected = std::stoi(both.substr(5, 6));
  for (std::size_t at = 0; at < both.size(); at += 28) {
    ASSERT_EQ(std::stoi(both.substr(at + 5, 6)), expected) << at;
    ++expected;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qz::com
