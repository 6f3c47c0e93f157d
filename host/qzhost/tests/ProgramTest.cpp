// qzhost's one program on a platform made for the test: the subcommand the
// command line names runs, the platform's own subcommands and what runs
// without one, failures said once with exit code 2, and records titled with
// the component a platform's device access reports (as qzhost.exe's --com).
#include <gtest/gtest.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/qzhost/LinuxDoctor.h"
#include "host/qzhost/Program.h"

namespace qz::qzhost {
namespace {

// The driver linked in, reported as a registered component when `component`
// is given.
class Access final : public DeviceAccess {
 public:
  explicit Access(std::string component) : component_(std::move(component)) {}
  Driven open(runner::DeviceKind kind, ObjectRef line) override {
    // The linked-in driver still does the work: the base class opens it, and only the reported
    // text changes. A test can therefore check titles for a registered component without one being
    // present.
    Driven device = DeviceAccess::open(kind, std::move(line));
    device.component = component_;
    return device;
  }

 private:
  std::string component_;
};

// A subcommand of the platform alone.
class Own final : public Subcommand {
 public:
  // The counter belongs to the platform and is held by reference, so a test can still read it
  // after the run; the platform has to outlive this object.
  Own(CLI::App& app, int& runs) : runs_(runs) {
    command_ = app.add_subcommand("own", "a subcommand of this system alone");
  }
  [[nodiscard]] bool parsed() const override { return command_->parsed(); }
  int run(const Console& console) override {
    ++runs_;
    console.out << "own ran\n";
    // Neither 0 nor 2, the codes the other tests expect for success and failure, so a 5 from the
    // program can only be this value passed through.
    return 5;
  }

 private:
  CLI::App* command_ = nullptr;
  int& runs_;
};

class TestPlatform final : public Platform {
 public:
  std::string component;  // what the device access reports; empty: the driver linked in
  bool runsAlone = false;
  int ownRuns = 0;
  std::vector<DoctorSection> sections;  // what doctor reports of the machine

  [[nodiscard]] ProgramHelp help() const override {
    return {"qzhost", "qzhost under test", {}, {}, {"libplatform 4.5.6"}};
  }
  [[nodiscard]] bool outTerminal() const override { return false; }
  [[nodiscard]] bool errTerminal() const override { return false; }
  [[nodiscard]] std::unique_ptr<DeviceAccess> deviceAccess(CLI::App& /*command*/) override {
    return std::make_unique<Access>(component);
  }
  void addSubcommands(CLI::App& app, Subcommands& subcommands) override {
    subcommands.push_back(std::make_unique<Own>(app, ownRuns));
  }
  [[nodiscard]] std::vector<DoctorSection> doctorSections() override { return sections; }
  [[nodiscard]] std::function<int(const Console&)> withoutSubcommand() override {
    if (!runsAlone) return {};
    return [](const Console& console) {
      console.out << "alone\n";
      return 7;
    };
  }
};

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs the program with `args` after the program's name, standard output
// and standard error captured.
Outcome RunProgram(Platform& platform, std::vector<std::string> args) {
  // Inserted before the pointers are taken: argv points into the strings of args, so args must not
  // change from here until Main returns.
  args.insert(args.begin(), "qzhost");
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  // Whatever is written to std::cout and std::cerr lands in the two local streams. The old buffers
  // must be back before those streams are destroyed, on the throwing path too, or the global
  // streams would keep pointers to dead buffers.
  std::streambuf* const savedOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* const savedErr = std::cerr.rdbuf(err.rdbuf());
  Outcome outcome;
  try {
    outcome.code = Main(platform, static_cast<int>(argv.size()), argv.data());
  } catch (...) {
    std::cout.rdbuf(savedOut);
    std::cerr.rdbuf(savedErr);
    throw;
  }
  std::cout.rdbuf(savedOut);
  std::cerr.rdbuf(savedErr);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

std::string FirstLine(const std::string& text) {
  // Without a newline, find gives npos and the whole text is returned.
  return text.substr(0, text.find('\n'));
}

constexpr const char* kName = "Zenvar_QZ34M仪表";
// Has the shape ComponentAccess builds on Windows: the ProgID, then the path and the file version
// in brackets.
constexpr const char* kComponent = "QZ34M.DevObj (C:\\QZ Drivers\\QZ34M.dll, file version 1.0.0.0)";

TEST(Program, RecordsAreTitledWithTheDeviceAndTheComponentThatRuns) {
  const std::string via = std::string(kName) + " via " + kComponent;
  {
    SCOPED_TRACE("the driver linked in: the device's name alone");
    TestPlatform platform;
    const Outcome table = RunProgram(platform, {"run", "--cycles", "1", "--interval", "0"});
    EXPECT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(FirstLine(table.out), std::string(kName) + " cycle 1 code 11 status 0");
    EXPECT_EQ(table.err, "");
    const Outcome cmd = RunProgram(platform, {"cmd", "READ(103,PV1,SV1,MV1,SN1)"});
    EXPECT_EQ(cmd.code, 0) << cmd.err;
    EXPECT_EQ(cmd.err, "");
  }
  SCOPED_TRACE("a registered component: in the table's title, on standard error otherwise");
  TestPlatform platform;
  platform.component = kComponent;
  const Outcome table = RunProgram(platform, {"run", "--cycles", "1", "--interval", "0"});
  EXPECT_EQ(table.code, 0) << table.err;
  // The same line as with the linked-in driver, except that the component follows the name.
  EXPECT_EQ(FirstLine(table.out), via + " cycle 1 code 11 status 0");
  EXPECT_EQ(table.err, "");

  const Outcome csv =
      RunProgram(platform, {"run", "--cycles", "1", "--interval", "0", "--format", "csv"});
  EXPECT_EQ(csv.code, 0) << csv.err;
  EXPECT_EQ(FirstLine(csv.err), via);
  // The component is kept out of the CSV itself, so that the output starts directly with its
  // header row.
  EXPECT_EQ(csv.out.find(" via "), std::string::npos) << csv.out;
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(csv.out.rfind("time,cycle,code,status,", 0), 0U) << csv.out;

  const Outcome cmd = RunProgram(platform, {"cmd", "READ(103,PV1,SV1,MV1,SN1)"});
  EXPECT_EQ(cmd.code, 0) << cmd.err;
  EXPECT_EQ(cmd.err, via + "\n");
  EXPECT_EQ(FirstLine(cmd.out), "READ(103,PV1,SV1,MV1,SN1) -> 0");
}

TEST(Program, TheNamedSubcommandRunsAndWithoutOneWhatThePlatformRunsAlone) {
  TestPlatform platform;
  const Outcome own = RunProgram(platform, {"own"});
  EXPECT_EQ(own.code, 5);
  EXPECT_EQ(own.out, "own ran\n");
  // The platform is shared by all four runs of this test, so the count adds up; it must still be 1
  // at the end, after the two runs without a subcommand and the one for help.
  EXPECT_EQ(platform.ownRuns, 1);

  const Outcome required = RunProgram(platform, {});
  EXPECT_EQ(required.code, 2);
  EXPECT_NE(required.err.find("A subcommand is required"), std::string::npos) << required.err;
  EXPECT_EQ(required.out, "");

  platform.runsAlone = true;
  const Outcome alone = RunProgram(platform, {});
  EXPECT_EQ(alone.code, 7);
  EXPECT_EQ(alone.out, "alone\n");

  const Outcome help = RunProgram(platform, {"--help"});
  EXPECT_EQ(help.code, 0);
  // The spaces around each name match an indented entry of the help's list, not the same word
  // inside a sentence.
  for (const char* line : {"  run ", "  cmd ", "  channels ", "  scan ", "  own "}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << '\n' << help.out;
  }
  EXPECT_EQ(platform.ownRuns, 1);
}

// --version says the version, the build and every library linked, the
// platform's own among them, and runs nothing.
TEST(Program, VersionSaysTheBuildAndTheLibrariesAndRunsNothing) {
  TestPlatform platform;
  platform.runsAlone = true;
  const Outcome v = RunProgram(platform, {"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.rfind("qzhost " QZ_VERSION "\nbuild: ", 0), 0U) << v.out;
  for (const char* part :
       {"libraries: fmt ", "CLI11 ", "nlohmann-json ", ", libplatform 4.5.6\n"}) {
    EXPECT_NE(v.out.find(part), std::string::npos) << part << '\n' << v.out;
  }
  EXPECT_EQ(v.out.find("alone"), std::string::npos);
}

// A kind given the other kind's line is refused before anything is opened:
// every exchange would fail.
TEST(Program, AKindOnTheOtherKindsLineIsRefusedUpFront) {
  TestPlatform platform;
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"run", "--device", "qz46", "--port", "/nonexistent/tty"},
       "--port: a qz46 is reached through a telephone modem: give the modem's line with --modem"},
      {{"cmd", "--device", "QZ34M", "--modem", "/nonexistent/tty", "READ(103,A,B,C,D)"},
       "--modem: a qz34m sits on a serial line, not behind a modem: give its line with --port"},
  };
  for (const auto& c : cases) {
    const Outcome refused = RunProgram(platform, c.args);
    EXPECT_EQ(refused.code, 2) << c.args[2];
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("cannot open"), std::string::npos) << refused.err;
  }
}

// A misspelt option is answered with the one meant, a value left out with
// the option that needs it: exit code 2, nothing run.
TEST(Program, OptionFaultsSayWhatWasMeant) {
  TestPlatform platform;
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"run", "--adress", "3"}, "--adress is not an option of run; did you mean --address?\n"},
      {{"scan", "--prot", "COM3"}, "--prot is not an option of scan; did you mean --port?\n"},
      {{"run", "--colour"}, "--colour is not an option of run\n"},
      {{"run", "--port"}, "--port needs a value after it\n"},
  };
  for (const auto& c : cases) {
    const Outcome refused = RunProgram(platform, c.args);
    EXPECT_EQ(refused.code, 2) << c.args[1];
    EXPECT_EQ(refused.err.rfind(c.says, 0), 0U) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
}

TEST(Program, AFailureIsSaidOnceWithExitCode2) {
  TestPlatform platform;
  // A line that cannot be opened, and a --set without '=', after parsing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "--port", "/nonexistent/tty", "--cycles", "1"},
        std::vector<std::string>{"cmd", "--set", "X", "READ(103,A,B,C,D)"}}) {
    const Outcome failed = RunProgram(platform, args);
    EXPECT_EQ(failed.code, 2) << args[0];
    EXPECT_EQ(failed.err.rfind("qzhost: ", 0), 0U) << failed.err;
    // The first newline is also the last character, so the message is exactly one line. On empty
    // text both sides would be npos and agree, but the prefix check above fails then.
    EXPECT_EQ(failed.err.find('\n'), failed.err.size() - 1) << failed.err;
  }
}

}  // namespace
}  // namespace qz::qzhost

namespace qz::qzhost {
namespace {

// doctor without a line: the machine's sections as the platform gives them,
// and the exit code says whether one holds a problem.
TEST(Doctor, SaysTheMachinesSectionsAndWhetherOneHoldsAProblem) {
  TestPlatform platform;
  platform.sections = {
      {"components for 64-bit programs", {"QZ34M.DevObj    C:\\x\\QZ34M.dll"}, false},
      {"COM ports", {}, false}};
  Outcome o = RunProgram(platform, {"doctor"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_NE(o.out.find("\ncomponents for 64-bit programs:\n  QZ34M.DevObj    C:\\x\\QZ34M.dll\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\nCOM ports:\n  (none)\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1), "all well\n");

  platform.sections[1].problem = true;
  o = RunProgram(platform, {"doctor"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("1 problem found: see above"), std::string::npos) << o.out;
}

// The serial ports of a Linux machine, from a folder laid out as /dev and
// /sys/class/tty: ttyS ports without hardware left out, the stable names
// of serial/by-id with the port they lead to.
TEST(Doctor, ListsTheSerialPortsWithHardwareAndTheirStableNames) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("qz-doctor-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path dev = root / "dev";
  const fs::path sys = root / "sys";
  fs::create_directories(dev / "serial" / "by-id");
  for (const char* name : {"ttyS0", "ttyS1", "ttyS10", "ttyUSB0", "ttyACM0", "tty0", "null"}) {
    std::ofstream(dev / name).put('\n');
  }
  for (const auto& [name, type] :
       {std::pair{"ttyS0", "0"}, std::pair{"ttyS1", "4"}, std::pair{"ttyS10", "0"}}) {
    fs::create_directories(sys / name);
    std::ofstream(sys / name / "type") << type << '\n';
  }
  fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-Adapter_RS485-if00");

  const std::vector<DoctorSection> sections = LinuxDoctorSections(dev, sys);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].lines.size(), 3u);  // the three drivers
  const std::vector<std::string> want{
      (dev / "ttyS1").string(), (dev / "ttyACM0").string(), (dev / "ttyUSB0").string(),
      (dev / "serial" / "by-id" / "usb-Adapter_RS485-if00").string() + " -> " +
          fs::canonical(dev / "ttyUSB0").string()};
  EXPECT_EQ(sections[1].lines, want);

  fs::remove_all(dev);
  fs::create_directories(dev);
  const std::vector<DoctorSection> none = LinuxDoctorSections(dev, sys);
  ASSERT_EQ(none[1].lines.size(), 1u);
  EXPECT_EQ(none[1].lines[0].rfind("none found: plug in the adapter", 0), 0u) << none[1].lines[0];
  EXPECT_FALSE(none[1].problem);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qz::qzhost
