// The plant description and the command messages: what the gateway accepts,
// what it refuses and where it says the fault is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "host/gateway/Gateway.h"
#include "host/gateway/config/Channels.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/PlantChange.h"
#include "host/gateway/formats/json/JsonFormat.h"
#include "host/gateway/poll/Command.h"
#include "host/gateway/poll/Quality.h"
#include "host/gateway/session/Mqtt.h"
#include "host/gateway/store/Store.h"
#include "host/lines/tests/LinesTestSupport.h"

namespace qz::gateway {
namespace {

constexpr const char* kPlant = R"(# a plant
[broker]
host = "127.0.0.1"
topic_prefix = "qz/plant1"
queue_limit = 500

[[line]]
name = "line1"
port = "/dev/ttyUSB0"
baud = 19200
parity = "E"

[[line.device]]
name = "oven1"
kind = "qz34m"
address = 1
loops = 3

[[line.device]]
name = "oven2"
kind = "qz34m"
address = 7
commands = "read-write"
interval_ms = 250

[[line]]
name = "remote"
modem = "/dev/ttyS1"

[[line.device]]
name = "kiln"
kind = "qz46"
phone = "0571-8765 4321"
commands = "none"
)";

std::string Plant(std::string_view from, std::string_view to);

TEST(GatewayConfig, ReadsAPlant) {
  const ConfigResult r = ParseConfig(kPlant, "plant.toml");
  ASSERT_TRUE(r.config) << (r.errors.empty() ? "" : r.errors.front());
  const GatewayConfig& c = *r.config;
  EXPECT_EQ(c.broker.queueLimit, 500U);
  EXPECT_EQ(c.broker.effectivePort(), 1883);
  EXPECT_EQ(c.broker.effectiveClientId(), "qzhost-qz-plant1");
  ASSERT_EQ(c.lines.size(), 2U);
  EXPECT_EQ(c.lines[0].kind, LineKind::Serial);
  EXPECT_EQ(c.lines[0].settings.baud, 19200);
  EXPECT_EQ(c.lines[0].settings.parity, 'E');
  ASSERT_EQ(c.lines[0].devices.size(), 2U);
  EXPECT_EQ(c.lines[0].devices[0].config.loops, 3);
  EXPECT_EQ(c.lines[0].devices[0].commands, CommandPolicy::Read);
  EXPECT_EQ(c.lines[0].devices[1].config.address, 7);
  EXPECT_EQ(c.lines[0].devices[1].intervalMs, 250);
  EXPECT_EQ(c.lines[0].devices[1].commands, CommandPolicy::ReadWrite);
  EXPECT_EQ(c.lines[1].kind, LineKind::Modem);
  EXPECT_EQ(c.lines[1].devices[0].config.kind, runner::DeviceKind::Qz46);
  EXPECT_EQ(c.lines[1].devices[0].commands, CommandPolicy::None);
  // Probing an offline device: 10 s doubling up to 60 s unless set; a first
  // pause set beyond the longest default carries the longest with it.
  EXPECT_EQ(c.lines[0].devices[0].offlineProbeS, 10);
  EXPECT_EQ(c.lines[0].devices[0].offlineProbeMaxS, 60);
  // The store: beside the file unless named; under systemd's state
  // directory when run as the unit.
  EXPECT_FALSE(c.store.memory);
  EXPECT_EQ(c.store.path, "");
  EXPECT_EQ(c.store.limitMb, 256);
  EXPECT_EQ(DefaultStorePath("/etc/qzhost/plant.toml", nullptr), "/etc/qzhost/plant.store");
  EXPECT_EQ(DefaultStorePath("plant.toml", ""), "plant.store");
  EXPECT_EQ(DefaultStorePath("/etc/qzhost/plant.toml", "/var/lib/qzhost:/var/lib/other"),
            "/var/lib/qzhost/plant.store");
  const ConfigResult memory = ParseConfig(Plant("queue_limit = 500", "store = \"memory\""), "p");
  ASSERT_TRUE(memory.config);
  EXPECT_TRUE(memory.config->store.memory);
  EXPECT_NE(PlanText(*memory.config).find("store: memory"), std::string::npos);
  const ConfigResult slow = ParseConfig(Plant("loops = 3", "loops = 3\noffline_probe_s = 90"), "p");
  ASSERT_TRUE(slow.config);
  EXPECT_EQ(slow.config->lines[0].devices[0].offlineProbeS, 90);
  EXPECT_EQ(slow.config->lines[0].devices[0].offlineProbeMaxS, 90);

  const std::string plan = PlanText(c);
  EXPECT_NE(plan.find("qz/plant1/oven2/data"), std::string::npos);
  EXPECT_NE(plan.find("line remote: modem /dev/ttyS1"), std::string::npos);
}

// Replaces the first `from` in the plant by `to`.
std::string Plant(std::string_view from, std::string_view to) {
  std::string text = kPlant;
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(GatewayConfig, FaultsNamePlaceAndCause) {
  struct Case {
    std::string text;
    std::string error;  // the first error, in full or its start
  };
  const Case cases[] = {
      {Plant("loops = 3", "lops = 3"), "plant.toml:17:1: unknown key 'lops' in [[line.device]]"},
      {Plant("baud = 19200", "baud = \"fast\""), "plant.toml:10:8: 'baud' must be an integer"},
      // The speeds the command line takes, no others: a line that could
      // never be opened is refused at --check.
      {Plant("baud = 19200", "baud = 9601"),
       "plant.toml:10:8: 'baud': not a line speed: \"9601\" (one of 300,"},
      {Plant("address = 7", "address = 256"), "plant.toml:22:11: 'address' must be 0 to 255"},
      {Plant("name = \"oven2\"", "name = \"oven1\""),
       "plant.toml:19:1: device name 'oven1' is used twice"},
      {Plant("name = \"oven2\"", "name = \"ov+en\""), "plant.toml:20:8: device name 'ov+en'"},
      {Plant("name = \"oven2\"", "name = \"a/b\""), "plant.toml:20:8: device name 'a/b'"},
      {Plant("name = \"oven2\"", "name = \"\""), "plant.toml:20:8: device name ''"},
      {Plant("name = \"oven2\"", "name = \"x\\u0007\""), "plant.toml:20:8: device name"},
      {Plant("name = \"oven2\"", "name = \"gateway\""), "plant.toml:20:8: device name 'gateway'"},
      {Plant("kind = \"qz34m\"\naddress = 1", "kind = \"qz35\"\naddress = 1"),
       "plant.toml:15:8: 'kind' must be one of qz34m, qz46, not 'qz35'"},
      {Plant("commands = \"none\"", "commands = \"all\""), "plant.toml:34:12: 'commands'"},
      {Plant("phone = \"0571-8765 4321\"", "phone = \"1;ATH\""), "plant.toml:33:9: 'phone'"},
      {Plant("topic_prefix = \"qz/plant1\"", "topic_prefix = \"qz/#\""),
       "plant.toml:4:16: 'topic_prefix'"},
      {Plant("topic_prefix = \"qz/plant1\"", "topic_prefix = \"qz//a\""),
       "plant.toml:4:16: 'topic_prefix'"},
      {Plant("port = \"/dev/ttyUSB0\"", "port = \"/dev/ttyUSB0\"\nsim = true"),
       "plant.toml:7:1: a line needs exactly one of"},
      {Plant("modem = \"/dev/ttyS1\"", "port = \"/dev/ttyS1\""), "plant.toml:30:1: a qz46 is"},
      {Plant("queue_limit = 500", "queue_limit = 0"), "plant.toml:5:15: 'queue_limit'"},
      {Plant("queue_limit = 500", "password_file = \"/x\""), "plant.toml:5:17: 'password_file'"},
      {Plant("[broker]", "[brokr]"), "plant.toml:2:2: unknown key 'brokr' in the file"},
      {Plant("parity = \"E\"", "parity = \"E\"\nparity = \"O\""), "plant.toml:12:"},
      {Plant("loops = 3", "loops = 3\noffline_probe_s = 0"),
       "plant.toml:18:19: 'offline_probe_s' must be 1 to 86400, not 0"},
      {Plant("loops = 3", "loops = 3\noffline_probe_s = 20\noffline_probe_max_s = 5"),
       "plant.toml:19:23: 'offline_probe_max_s' (5) must not be shorter than 'offline_probe_s' "
       "(20)"},
      {Plant("queue_limit = 500", "store = \"\""), "plant.toml:5:9: 'store' must be \"memory\""},
      {Plant("queue_limit = 500", "store = \"/tmp\""), "plant.toml:5:9: 'store': /tmp is a"},
      {Plant("queue_limit = 500", "store_limit_mb = 0"), "plant.toml:5:18: 'store_limit_mb'"},
      {Plant("queue_limit = 500", "store_commit_ms = 1"), "plant.toml:5:19: 'store_commit_ms'"},
      {Plant("queue_limit = 500", "historical_percent = 100"),
       "plant.toml:5:22: 'historical_percent' must be 1 to 99"},
      // Names whose topics could not be published, and the broker's own
      // topics: refused with their place, not accepted and then silent.
      {Plant("name = \"oven2\"", "name = \"" + std::string(70000, 'o') + "\""),
       "plant.toml:20:8: device name of 70000 bytes: its topics could not be published"},
      {Plant("topic_prefix = \"qz/plant1\"", "topic_prefix = \"$SYS/x\""),
       "plant.toml:4:16: 'topic_prefix'"},
      {Plant("topic_prefix = \"qz/plant1\"", "topic_prefix = \"" + std::string(1025, 'p') + "\""),
       "plant.toml:4:16: 'topic_prefix'"},
      {Plant("queue_limit = 500", "client_id = \"" + std::string(1025, 'c') + "\""),
       "plant.toml:5:13: 'client_id'"},
      {Plant("queue_limit = 500", "formats = [\"json\", \"homeassistant\"]") +
           "\n[homeassistant]\ndiscovery_prefix = \"$ha\"\n",
       "plant.toml:37:20: 'discovery_prefix'"},
      {"[broker\n", "plant.toml:1:8:"},
      {"", "plant.toml:1:1: the file needs a [broker] table"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = ParseConfig(c.text, "plant.toml");
    EXPECT_FALSE(r.config) << c.error;
    ASSERT_FALSE(r.errors.empty()) << c.error;
    EXPECT_EQ(r.errors.front().substr(0, c.error.size()), c.error);
  }
}

// The mistakes a first plant file makes most are said plainly, with the way
// out: a string left open, a value without quotes, a misspelt key or table
// (the nearest known one suggested when one is near), devices whose loops
// overlap. The reader's other words are kept as it says them.
TEST(GatewayConfig, CommonMistakesAreSaidWithTheWayOut) {
  struct Case {
    std::string text;
    std::string start;  // the first error's start
    std::string says;   // found in it
    bool suggests;      // whether it holds "did you mean"
  };
  const Case cases[] = {
      {Plant("topic_prefix = \"qz/plant1\"", "topic_prefix = \"qz/plant1"), "plant.toml:4:26: ",
       "a string is not closed: its closing quote is missing on this line", false},
      {"[broker]\nhost = \"127.0.0.1", "plant.toml:2:18: ", "a string is not closed", false},
      {"[broker]\nhost = 'x\n", "plant.toml:2:10: ", "a string is not closed", false},
      {"[broker]\nhost = \"a\x01\"\n",
       "plant.toml:2:10: ", "a string holds the control character 0x01", false},
      {Plant("port = \"/dev/ttyUSB0\"", "port = /dev/ttyUSB0"),
       "plant.toml:9:8: ", "put text in double quotes", false},
      {Plant("parity = \"E\"", "parity = \"E\"\nparity = \"O\""),
       "plant.toml:12:", "'parity' is written twice in its table", false},
      {Plant("baud = 19200", "baud = 19200 parity = \"E\""),
       "plant.toml:10:", "write one key = value per line", false},
      {"[broker\n", "plant.toml:1:8: ", "a table header is not closed", false},
      {Plant("baud = 19200", "baud = 019200"), "plant.toml:10:", "leading zeroes are prohibited",
       false},
      {Plant("loops = 3", "lops = 3"),
       "plant.toml:17:1: ", "unknown key 'lops' in [[line.device]]; did you mean 'loops'?", true},
      {Plant("address = 7", "adress = 7"), "plant.toml:22:1: ",
       "unknown key 'adress' in [[line.device]]; did you mean 'address'?", true},
      {Plant("address = 7", "Address = 7"), "plant.toml:22:1: ", "did you mean 'address'?", true},
      {Plant("baud = 19200", "reply-timeout-ms = 100"), "plant.toml:10:1: ",
       "unknown key 'reply-timeout-ms' in [[line]]; did you mean 'reply_timeout_ms'?", true},
      {Plant("[[line.device]]", "[[line.devices]]"),
       "plant.toml:", "unknown key 'devices' in [[line]]; did you mean [[line.device]]?", true},
      {Plant("[broker]", "[brokr]"),
       "plant.toml:2:2: ", "unknown key 'brokr' in the file; did you mean [broker]?", true},
      {"[broker]\nhost = \"h\"\ntopic_prefix = \"p\"\n[[lines]]\nname = \"a\"\n",
       "plant.toml:4:3: ", "unknown key 'lines' in the file; did you mean [[line]]?", true},
      {Plant("loops = 3", "colour = 3"),
       "plant.toml:17:1: ", "unknown key 'colour' in [[line.device]]", false},
      {Plant("loops = 3", "xy = 3"), "plant.toml:17:1: ", "unknown key 'xy' in [[line.device]]",
       false},
      {Plant("address = 7", "address = 3"), "plant.toml:19:1: ",
       "device 'oven2' at addresses 3 to 8 overlaps device 'oven1' at addresses 1 to 3 on line "
       "'line1'; 'oven2' is a QZ34M of address 3 and loops 6: it occupies one address per loop, "
       "3 to 8 (address to address + loops - 1); 'oven1' is a QZ34M of address 1 and loops 3: "
       "it occupies one address per loop, 1 to 3 (address to address + loops - 1): change "
       "'address' or 'loops' so that no address is shared",
       false},
  };
  for (const Case& c : cases) {
    const ConfigResult r = ParseConfig(c.text, "plant.toml");
    EXPECT_FALSE(r.config) << c.says;
    ASSERT_FALSE(r.errors.empty()) << c.says;
    const std::string& e = r.errors.front();
    EXPECT_EQ(e.substr(0, c.start.size()), c.start) << e;
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
    EXPECT_EQ(e.find("did you mean") != std::string::npos, c.suggests) << e;
    EXPECT_EQ(e.find("explicitly prohibited"), std::string::npos) << e;
  }
}

// A plant file that cannot be read says why, and what to do.
TEST(GatewayConfig, AnUnreadableFileSaysWhy) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qz-unreadable-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string missing = (dir / "plant.toml").string();
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, missing +
                    ": cannot read the plant file: No such file or directory; check the "
                    "path, or write one with qzhost scan --emit-config " +
                    missing},
      {"no-such-plant.toml",
       "no-such-plant.toml: cannot read the plant file: No such file or "
       "directory; check the path (it is taken from the directory the "
       "command runs in), or write one with qzhost scan --emit-config "
       "no-such-plant.toml"},
      {dir.string(), dir.string() + ": cannot read the plant file: it is a directory; name the "
                                    "plant file (a .toml file) itself"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = LoadConfig(c.path);
    EXPECT_FALSE(r.config);
    ASSERT_EQ(r.errors.size(), 1U);
    EXPECT_EQ(r.errors.front(), c.error);
  }
  std::filesystem::remove_all(dir);
}

// Mistakes that only show once the gateway runs are refused by --check with
// their place: devices that would answer one request together, two lines on
// one port, a password file that holds no password.
TEST(GatewayConfig, ConflictsAndUnusableFilesAreFaultsWithTheirPlace) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qz-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string empty = (dir / "empty.pw").string();
  { std::ofstream(empty).flush(); }
  const std::string password = "username = \"plant\"\npassword_file = ";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {Plant("address = 7", "address = 1"),
       "plant.toml:19:1: device 'oven2' at addresses 1 to 6 overlaps device 'oven1' at addresses "
       "1 to 3"},
      {Plant("address = 7", "address = 3"), "plant.toml:19:1: device 'oven2' at addresses 3 to 8"},
      {Plant("modem = \"/dev/ttyS1\"", "modem = \"/dev/ttyUSB0\""),
       "plant.toml:26:1: line 'remote' uses the port /dev/ttyUSB0 of line 'line1'"},
      {Plant("queue_limit = 500", password + "\"" + empty + "\""),
       "plant.toml:6:17: 'password_file': " + empty + " holds no password"},
      {Plant("queue_limit = 500", password + "\"" + dir.string() + "\""),
       "plant.toml:6:17: 'password_file': " + dir.string() + " is a directory"},
      {Plant("phone = \"0571-8765 4321\"", "phone = \"" + std::string(300, '5') + "\""),
       "plant.toml:33:9: 'phone' may hold up to 64"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = ParseConfig(c.text, "plant.toml");
    EXPECT_FALSE(r.config) << c.error;
    ASSERT_FALSE(r.errors.empty()) << c.error;
    EXPECT_EQ(r.errors.front().substr(0, c.error.size()), c.error);
  }
  // Devices on different calls of a modem line, or each on a simulated line
  // of its own, share no wire.
  std::string apart = Plant("phone = \"0571-8765 4321\"",
                            "phone = \"1\"\n\n[[line.device]]\nname = \"kiln2\"\nkind = "
                            "\"qz46\"\nphone = \"2\"");
  EXPECT_TRUE(ParseConfig(apart, "plant.toml").config);
  std::filesystem::remove_all(dir);
}

// A line on a serial device server is named by scheme, host and port; every
// fault of the name is refused with its place, and two names for one port of
// one server are one port.
TEST(GatewayConfig, NetworkPorts) {
  const auto port = [](const std::string& name) {
    return Plant("port = \"/dev/ttyUSB0\"", "port = \"" + name + "\"");
  };
  for (const char* good : {"tcp://10.0.0.7:4001", "rfc2217://ds-hall2.plant.example:2001",
                           "RFC2217://[::1]:2001", "tcp://[fe80::1]:1", "tcp://host.:65535"}) {
    const ConfigResult r = ParseConfig(port(good), "plant.toml");
    EXPECT_TRUE(r.config) << good << ": " << (r.errors.empty() ? "" : r.errors.front());
  }
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"tcp://10.0.0.7", "the port is missing"},
      {"tcp://:4001", "the host is missing"},
      {"tcp://10.0.0.7:0", "the port must be a number from 1 to 65535, not '0'"},
      {"tcp://10.0.0.7:65536", "not '65536'"},
      {"tcp://10.0.0.7:40 01", "not '40 01'"},
      {"tcp://10.0.0.7:4001/x", "not '4001/x'"},
      {"rfc2217://::1:4001", "an IPv6 address goes in brackets"},
      {"rfc2217://[::1:4001", "lacks its closing ']'"},
      {"rfc2217://[::1]4001", "the port is missing"},
      {"rfc2217://[abc]:4001", "'abc' is no IPv6 address"},
      {"tcp://ho st:4001", "'ho st' is no host name"},
      {"tcp://a..b:4001", "'a..b' is no host name"},
      {"tcp://-a:4001", "'-a' is no host name"},
      {"tcp://user@host:4001", "'user@host' is no host name"},
      {"tcp://" + std::string(254, 'a') + ":1", "is no host name"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = ParseConfig(port(c.name), "plant.toml");
    EXPECT_FALSE(r.config) << c.name;
    ASSERT_FALSE(r.errors.empty()) << c.name;
    EXPECT_EQ(r.errors.front().rfind("plant.toml:9:8: '" + c.name + "': ", 0), 0U)
        << r.errors.front();
    EXPECT_NE(r.errors.front().find(c.error), std::string::npos) << r.errors.front();
  }
  // One port of a server, as raw and as RFC 2217, the host in either case.
  const ConfigResult twice = ParseConfig(
      Plant("port = \"/dev/ttyUSB0\"", "port = \"tcp://DS1:4001\"") +
          "\n[[line]]\nname = \"again\"\nport = \"rfc2217://ds1:4001\"\n[[line.device]]\nname = "
          "\"o9\"\nkind = \"qz34m\"\naddress = 40\n",
      "plant.toml");
  ASSERT_FALSE(twice.errors.empty());
  EXPECT_NE(twice.errors.front().find("line 'again' uses the port rfc2217://ds1:4001 of line "
                                      "'line1'"),
            std::string::npos)
      << twice.errors.front();
}

// What --check writes of the file (its plan, its faults) is escaped: a
// name's bidirectional override or terminal escape arrives as text.
TEST(GatewayConfig, CheckWritesTheFilesTextEscaped) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qz-check-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "plant.toml").string();
  const std::atomic<bool> stop{false};
  const struct {
    std::string name;     // as written in TOML
    std::string escaped;  // as --check writes it
    int exitCode;
  } cases[] = {
      {"oven\\u202Eevil", "oven\\u202eevil", 0},
      {"oven\\u001B[2J", "oven\\x1b[2J", 2},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << Plant("name = \"oven2\"", "name = \"" + c.name + "\"");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(Serve(path, true, out, err, stop), c.exitCode) << err.str();
    const std::string written = out.str() + err.str();
    EXPECT_NE(written.find(c.escaped), std::string::npos) << written;
    EXPECT_EQ(written.find("\xe2\x80\xae"), std::string::npos) << written;
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
  }
  std::filesystem::remove_all(dir);
}

// A reload's one comparison: which lines run on, which devices come and
// go, which settings wait for the next start.
TEST(GatewayReload, OneComparisonOfTheRunningPlantAndTheFile) {
  const GatewayConfig running = *ParseConfig(kPlant, "plant.toml").config;
  const std::string same = "plant.toml";
  const struct {
    const char* what;
    std::string text;
    std::vector<int> runsOnAs;
    std::vector<std::string> added, removed, changed, atNextStart;
  } cases[] = {
      {"nothing changed", kPlant, {0, 1}, {}, {}, {}, {}},
      {"a device renamed",
       Plant("name = \"kiln\"", "name = \"oven9\""),
       {0, -1},
       {"oven9"},
       {"kiln"},
       {},
       {}},
      {"a device's interval",
       Plant("interval_ms = 250", "interval_ms = 300"),
       {-1, 1},
       {},
       {},
       {"oven2"},
       {}},
      {"a device's channels: its unit",
       Plant("interval_ms = 250", "interval_ms = 250\ntemperature_unit = \"K\""),
       {-1, 1},
       {},
       {},
       {"oven2"},
       {}},
      {"a device added",
       std::string(kPlant) + "\n[[line.device]]\nname = \"kiln2\"\nkind = \"qz46\"\n"
                             "phone = \"1\"\n",
       {0, -1},
       {"kiln2"},
       {},
       {},
       {}},
      {"broker and window settings",
       Plant("host = \"127.0.0.1\"\ntopic_prefix = \"qz/plant1\"\nqueue_limit = 500",
             "host = \"10.0.0.1\"\ntopic_prefix = \"qz/plant1\"\nqueue_limit = 600") +
           "\n[http]\nlisten = \"127.0.0.1:9999\"\noffline_devices_allowed = 2\n",
       {0, 1},
       {},
       {},
       {},
       {"[broker] host", "[broker] queue_limit", "[http] listen",
        "[http] offline_devices_allowed"}},
      {"a format and its table",
       Plant("queue_limit = 500", "queue_limit = 500\nformats = [\"json\", \"sparkplug\"]") +
           "\n[sparkplug]\ngroup_id = \"hall\"\nedge_node_id = \"gw\"\n",
       {0, 1},
       {},
       {},
       {},
       {"[broker] formats", "[sparkplug] group_id", "[sparkplug] edge_node_id"}},
      {"a line's speed: its devices run on under the new line",
       Plant("baud = 19200", "baud = 9600"),
       {-1, 1},
       {},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    const ConfigResult next = ParseConfig(c.text, same);
    ASSERT_TRUE(next.config) << c.what << ": " << next.errors.front();
    const PlantChange change = ComparePlants(running, *next.config);
    EXPECT_EQ(change.runsOnAs, c.runsOnAs) << c.what;
    EXPECT_EQ(change.added, c.added) << c.what;
    EXPECT_EQ(change.removed, c.removed) << c.what;
    EXPECT_EQ(change.changed, c.changed) << c.what;
    EXPECT_EQ(change.atNextStart, c.atNextStart) << c.what;
  }
}

TEST(GatewayConfig, PlanHoldsNoSecret) {
  const std::string text = Plant("queue_limit = 500", "username = \"plant\"");
  const ConfigResult r = ParseConfig(text, "plant.toml");
  ASSERT_TRUE(r.config);
  ::setenv("QZ_MQTT_PASSWORD", "s3cret-word", 1);
  EXPECT_EQ(BrokerPassword(r.config->broker), "s3cret-word");
  EXPECT_EQ(PlanText(*r.config).find("s3cret"), std::string::npos);
  ::unsetenv("QZ_MQTT_PASSWORD");
  EXPECT_FALSE(BrokerPassword(r.config->broker));
}

TEST(GatewayCommand, Messages) {
  struct Case {
    const char* payload;
    const char* error;  // "" when accepted
    const char* command;
  };
  const Case cases[] = {
      {R"j({"id":"7","command":"READ(103,A,B,C,D)"})j", "", "READ(103,A,B,C,D)"},
      {R"j({"id":12,"command":"WRITE(100,SETP)","set":{"SETP":150}})j", "", "WRITE(100,SETP)"},
      {R"j({"command":"READ(0,A,B,C,D)"})j", "", "READ(0,A,B,C,D)"},
      // Broken JSON says so, and where the parser stopped.
      {"READ(103,A,B,C,D)", "not valid JSON at byte 1: syntax error", ""},
      {R"j({"id":"1","command":"READ(0,A)")j", "not valid JSON at byte 32: ", ""},
      {R"j({"id":1e999,"command":"READ"})j", "not valid JSON: ", ""},
      {"[1,2]", "not a JSON object", ""},
      {R"j({"id":"1"})j", "\"command\" must be a string", ""},
      {R"j({"id":"1","command":5})j", "\"command\" must be a string", ""},
      {R"j({"id":"1","command":""})j", "\"command\" must hold 1 to 256 characters", ""},
      {R"j({"id":[],"command":"READ"})j", "\"id\" must be a string or an integer", ""},
      {R"j({"id":1.5,"command":"READ"})j", "\"id\" must be a string or an integer", ""},
      {R"j({"id":"1","command":"READ","set":[1]})j", "\"set\" must be an object", ""},
      {R"j({"id":"1","command":"READ","set":{"A":{}}})j", "\"set\" values must be numbers", ""},
      {R"j({"id":"1","command":"READ","extra":1})j", "unknown key \"extra\"", ""},
      {"{\"id\":\"1\",\"command\":\"\xff\"}", "not UTF-8 text (byte 21)", ""},
      // Without a command, "set" writes channels: numbers the instruments hold.
      {R"j({"id":"ha","set":{"H.AL(1)":150,"dF(1)":-2.5}})j", "", ""},
      {R"j({"set":{}})j", "\"set\" must be an object of 1 to 32 names", ""},
      {R"j({"set":{"H.AL(1)":"150"}})j", "\"set\": the value for \"H.AL(1)\" must be a number", ""},
      {R"j({"set":{"H.AL(1)":10000}})j",
       "\"set\": the value for \"H.AL(1)\" must be a number from -1999 to 9999", ""},
      {R"j({"set":{"H.AL(1)":-2000}})j", "\"set\": the value for", ""},
      {R"j({"set":{"H.AL(1)":null}})j", "\"set\": the value for", ""},
  };
  for (const Case& c : cases) {
    const CommandRequest r = ParseCommandMessage(c.payload);
    EXPECT_EQ(r.error.substr(0, std::string_view(c.error).size()), c.error) << c.payload;
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(r.command, c.command) << c.payload;
    }
  }
  EXPECT_EQ(ParseCommandMessage(std::string(5000, ' ')).error.substr(0, 12), "message long");
}

// A two-loop QZ34M at address 1 on a simulated line of the gateway's kind,
// started and run for `cycles` cycles.
struct TwoLoops {
  std::shared_ptr<sim::Instrument> instrument =
      std::make_shared<sim::Instrument>(sim::InstrumentConfig{sim::Model::Qz34m, 1, 2, 1});
  std::shared_ptr<sim::SimParent> line =
      std::make_shared<sim::SimParent>(sim::Line::Serial, instrument);
  runner::DeviceRunner runner{runner::DeviceKind::Qz34m, line};
  runner::DeviceConfig config;

  explicit TwoLoops(int cycles) {
    line->record = false;  // as a simulated line of the gateway
    config.loops = 2;
    runner.configure(config);
    EXPECT_EQ(runner.start(), 0);
    for (int i = 0; i < cycles; ++i) runner.collect();
  }
};

// A write by channel name runs the WRITE of that channel's parameter and is
// confirmed by reading it back; what cannot be written, or written only so
// far, says why, and nothing runs when one name of the message is refused.
TEST(GatewayCommand, ChannelWritesRunTheirParametersWriteAndReadItBack) {
  TwoLoops bench(14);  // one turn of the rotation: every parameter read
  sim::Instrument* instrument = bench.instrument.get();
  runner::DeviceRunner& runner = bench.runner;
  const runner::DeviceConfig& config = bench.config;
  DeviceSpec device;
  device.config = config;
  device.tags = {{"H.AL(2)", "oven2_high"}};
  const std::vector<runner::Channel> published = PublishedChannels(device, runner.channels());

  const auto write = [&](const char* message, CommandPolicy policy = CommandPolicy::ReadWrite) {
    const CommandRequest request = ParseCommandMessage(message);
    EXPECT_EQ(request.error, "") << message;
    return RunWrites(runner, published, policy, config, request);
  };
  const CommandAnswer both = write(R"j({"id":"w","set":{"H.AL(1)":150,"oven2_high":-12.5}})j");
  EXPECT_EQ(both.id, "w");
  EXPECT_EQ(both.result, 0);
  EXPECT_EQ(both.error, "");
  EXPECT_EQ(both.command, "WRITE(100,150); WRITE(200,-12.5)");
  ASSERT_EQ(both.values.size(), 2U);
  EXPECT_EQ(both.values[0].name, "H.AL(1)");
  EXPECT_DOUBLE_EQ(ToDouble(both.values[0].value), 150);
  EXPECT_EQ(both.values[1].name, "oven2_high");
  EXPECT_DOUBLE_EQ(ToDouble(both.values[1].value), -12.5);
  EXPECT_EQ(runner.datObj().size(), 0U) << "the read-back's names are gone";
  // The rotation reads the new values into the records.
  runner::Cycle cycle;
  for (int i = 0; i < 14; ++i) cycle = runner.collect();
  EXPECT_DOUBLE_EQ(ToDouble(cycle.values[7]), 150);
  EXPECT_DOUBLE_EQ(ToDouble(cycle.values[8]), -12.5);

  const struct {
    const char* message;
    CommandPolicy policy;
    const char* error;
  } refused[] = {
      {R"j({"set":{"H.AL(1)":1,"回路1PV值":5}})j", CommandPolicy::ReadWrite,
       "refused: '回路1PV值' is not written from the plant"},
      {R"j({"set":{"Addr":2}})j", CommandPolicy::ReadWrite, "refused: 'Addr' is not written"},
      {R"j({"set":{"bAud":1}})j", CommandPolicy::ReadWrite, "refused: 'bAud' is not written"},
      {R"j({"set":{"H.AL(3)":1}})j", CommandPolicy::ReadWrite,
       "refused: 'H.AL(3)' is not a channel this device publishes"},
      {R"j({"set":{"H.AL(2)":1}})j", CommandPolicy::ReadWrite,
       "refused: 'H.AL(2)' is not a channel"},  // published under its tag only
      {R"j({"set":{"H.AL(1)":1}})j", CommandPolicy::Read, "refused: this device takes READ only"},
  };
  for (const auto& c : refused) {
    const std::size_t requests = instrument->served();
    const CommandAnswer a = write(c.message, c.policy);
    EXPECT_EQ(a.error.substr(0, std::string_view(c.error).size()), c.error) << c.message;
    EXPECT_FALSE(a.result.has_value()) << c.message;
    EXPECT_EQ(instrument->served(), requests) << c.message << ": nothing sent";
  }

  // A value beyond the instrument's word once scaled (9999 at one decimal
  // place): the driver sends it wrapped, the instrument does not take it,
  // and the answer says the write did not happen.
  const CommandAnswer wrapped = write(R"j({"set":{"diH(1)":9999}})j");
  EXPECT_EQ(wrapped.result, -1);
  EXPECT_EQ(wrapped.error, "'diH(1)' not written: WRITE(106,9999) answered -1") << wrapped.error;
  EXPECT_TRUE(wrapped.values.at(0).value.empty());
}

TEST(GatewayCommand, Policies) {
  struct Case {
    CommandPolicy policy;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {CommandPolicy::None, "READ(103,A,B,C,D)", false},
      {CommandPolicy::Read, "READ(103,A,B,C,D)", true},
      {CommandPolicy::Read, "  read(103,A,B,C,D)  ", true},
      {CommandPolicy::Read, "WRITE(100,150)", false},
      {CommandPolicy::Read, "write(1ch,100)", false},
      // Upper-cased as the drivers do it: a dotless i makes an I.
      {CommandPolicy::Read, "wr\u0131te(100,150)", false},
      {CommandPolicy::Read, "READX(1,A)", false},
      {CommandPolicy::Read, "READ(103,A,B", false},
      {CommandPolicy::Read, "", false},
      {CommandPolicy::ReadWrite, "WRITE(100,150)", true},
      {CommandPolicy::ReadWrite, "READ(103,A,B,C,D)", true},
  };
  const runner::DeviceConfig device;  // a QZ34M at 1 with six loops
  for (const Case& c : cases) {
    EXPECT_EQ(PolicyRefusal(c.policy, device, c.command).empty(), c.allowed)
        << PolicyName(c.policy) << " " << c.command;
  }
  EXPECT_NE(PolicyRefusal(CommandPolicy::Read, device, "WRITE(100,1)").find("WRITE"),
            std::string::npos);
  // A refusal of the policy says which setting allows the command.
  EXPECT_EQ(PolicyRefusal(CommandPolicy::Read, device, "WRITE(100,1)"),
            "refused: this device takes READ only, not WRITE; set the device's 'commands' in the "
            "plant file to \"read-write\" to allow it (one of \"none\", \"read\", "
            "\"read-write\"), then reload the gateway (SIGHUP)");
  EXPECT_EQ(PolicyRefusal(CommandPolicy::None, device, "READ(103,A,B,C,D)"),
            "refused: this device takes no commands; set the device's 'commands' in the plant "
            "file to \"read\" to allow it (one of \"none\", \"read\", \"read-write\"), then "
            "reload the gateway (SIGHUP)");
}

// A command reaches only the addresses its device owns, whatever the policy:
// a QZ34M's selector names a loop, and the driver sends to that loop's
// address, configured or not (loop 0 is the address below the device's own).
TEST(GatewayCommand, ConfinedToTheDevicesOwnAddresses) {
  runner::DeviceConfig at7;  // a QZ34M at 7 with two loops: addresses 7 and 8
  at7.address = 7;
  at7.loops = 2;
  runner::DeviceConfig qz46;
  qz46.kind = runner::DeviceKind::Qz46;
  qz46.address = 7;
  struct Case {
    const runner::DeviceConfig* device;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {&at7, "WRITE(000,X)", false},  // address 6: the neighbour's loop 6
      {&at7, "READ(003,A,B,C,D)", false},
      {&at7, "READ(X03,A,B,C,D)", false},  // not a digit: loop 0
      {&at7, "READ(,A,B,C,D)", false},     // empty: loop 0
      {&at7, "WRITE(300,1)", false},       // loop 3 of two
      {&at7, "READ(613,A,B,C,D)", false},
      {&at7, "READ(903,A,B,C,D)", false},
      {&at7, "WRITE(100,1)", true},
      {&at7, " write( 200 ,1)", true},
      {&at7, "READ(213,A,B,C,D)", true},
      {&qz46, "WRITE(0,1)", true},  // a code, sent to the device's own address
      {&qz46, "READ(11,A,B,C,D)", true},
  };
  for (const Case& c : cases) {
    for (const CommandPolicy policy : {CommandPolicy::Read, CommandPolicy::ReadWrite}) {
      const bool write = std::string_view(c.command).find("rite") != std::string_view::npos ||
                         std::string_view(c.command).find("RITE") != std::string_view::npos;
      const bool expected = c.allowed && !(write && policy == CommandPolicy::Read);
      EXPECT_EQ(PolicyRefusal(policy, *c.device, c.command).empty(), expected)
          << PolicyName(policy) << " " << c.command;
    }
  }
  EXPECT_NE(PolicyRefusal(CommandPolicy::ReadWrite, at7, "WRITE(000,X)").find("bus address 6"),
            std::string::npos);
}

// What would run is what the text says: nothing after the closing
// parenthesis, no further operands folded into the last one.
TEST(GatewayCommand, OneWholeCommandOnly) {
  const runner::DeviceConfig device;
  for (const char* command : {"READ(100,A,B,C,D);WRITE(100,X)", "READ(100,A,B,C,D) x",
                              "READ(100,A,B,C,D,E,F,G)", "WRITE(100,1,2)", "WRITE(100,1))"}) {
    EXPECT_FALSE(PolicyRefusal(CommandPolicy::ReadWrite, device, command).empty()) << command;
  }
  EXPECT_TRUE(PolicyRefusal(CommandPolicy::ReadWrite, device, "READ(100,A,B,C,D)  ").empty());
}

// Every answer carries every key, whether the command ran or not, so that
// whoever reads it needs no second shape.
TEST(GatewayCommand, AnswersAreCompleteEveryTime) {
  runner::CommandOutcome outcome;
  outcome.command = "READ(103,A,B)";
  outcome.stored = {{"A", Value(93.4)}, {"B", Value(std::int32_t{2})}, {"C", Value()}};
  const auto answer = nlohmann::json::parse(AnswerMessage(Answered("x1", outcome)));
  EXPECT_EQ(answer["id"], "x1");
  EXPECT_EQ(answer["command"], "READ(103,A,B)");
  EXPECT_EQ(answer["result"], 0);
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_DOUBLE_EQ(answer["values"]["A"].get<double>(), 93.4);
  EXPECT_DOUBLE_EQ(answer["values"]["B"].get<double>(), 2.0);
  EXPECT_TRUE(answer["values"]["C"].is_null());
  const auto refused =
      nlohmann::json::parse(AnswerMessage(Refused("\xff", "WRITE(100,1)", "refused")));
  for (const char* key : {"id", "command", "result", "error", "values"}) {
    EXPECT_TRUE(refused.contains(key)) << key;
  }
  EXPECT_EQ(refused["error"], "refused");
  EXPECT_EQ(refused["command"], "WRITE(100,1)");
  EXPECT_TRUE(refused["result"].is_null());
  EXPECT_TRUE(refused["values"].empty());
}

// ---- the log ----

// Text from outside reaches the log escaped: no line break, NUL, escape
// sequence, terminal control or stray byte gets through as itself.
TEST(GatewayLog, TextFromOutsideIsEscaped) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"READ(103,A,B,C,D)", "READ(103,A,B,C,D)"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"nul\0x"sv, "nul\\x00x"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xe5\x9b\x9e", "\xe5\x9b\x9e"},     // 回: kept
      {"\xe5\x9b", "\\xe5\\x9b"},           // cut short
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // C1 control sequence introducer
      {"\xe2\x80\xae"
       "txt",
       "\\u202etxt"},               // right-to-left override
      {"\xe2\x80\xa8", "\\u2028"},  // line separator
  };
  for (const Case& c : cases) EXPECT_EQ(LogSafe(c.in), c.out) << c.in;

  std::ostringstream text;
  Log log(text);
  log.line(
      "oven1 command READ(1,A)\n2026-12-17T04:45:00.000Z qzhost serve: oven1 offline: injected");
  const std::string written = text.str();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_NE(written.find("READ(1,A)\\n2026-12-17"), std::string::npos) << written;
}

// Lines that traffic from outside can repeat are limited per kind and
// interval; what was held back is counted in one line once the interval
// has ended, and other kinds go on meanwhile.
TEST(GatewayLog, RepeatedLinesAreLimitedAndCounted) {
  std::ostringstream text;
  Log log(text);
  const auto t0 = Log::Clock::now();
  for (int i = 0; i < 100; ++i) log.limited("refused command", "refused " + std::to_string(i), t0);
  log.limited("unknown device", "unknown x", t0);
  log.flush(t0 + std::chrono::seconds(1));  // the interval has not ended: nothing said yet
  const auto lines = [&] {
    const std::string all = text.str();
    return std::count(all.begin(), all.end(), '\n');
  };
  EXPECT_EQ(lines(), Log::kLimitedLines + 1) << text.str();
  log.flush(t0 + Log::kLimitInterval);
  EXPECT_EQ(lines(), Log::kLimitedLines + 2) << text.str();
  EXPECT_NE(text.str().find("90 more refused command lines not written in the last 10 s"),
            std::string::npos)
      << text.str();
  log.limited("refused command", "refused again", t0 + Log::kLimitInterval);
  EXPECT_NE(text.str().find("refused again"), std::string::npos);
}

// A gateway runs for months: neither the names a command message brings nor
// the frames of a simulated line may stay behind.
TEST(GatewayCommand, CommandsAndCyclesLeaveNothingBehind) {
  TwoLoops bench(20);
  runner::DeviceRunner& runner = bench.runner;
  const auto& line = bench.line;

  CommandRequest write;
  write.command = "WRITE(100,N0)";
  for (int i = 0; i < 32; ++i) write.set.push_back({"N" + std::to_string(i), Value(120.0 + i)});
  EXPECT_EQ(RunCommand(runner, write).result, 0);
  EXPECT_EQ(runner.datObj().size(), 0U) << "the names of \"set\" are gone";

  CommandRequest read;
  read.command = "READ(100,T1,T2,T3,T4)";
  const runner::CommandOutcome outcome = RunCommand(runner, read);
  EXPECT_EQ(outcome.result, 0);
  ASSERT_EQ(outcome.stored.size(), 4U);
  EXPECT_EQ(outcome.stored[3].name, "T4");
  EXPECT_DOUBLE_EQ(ToDouble(outcome.stored[3].value), 120.0) << "the value written";
  EXPECT_EQ(runner.datObj().size(), 0U) << "the targets are gone once answered";

  EXPECT_TRUE(line->requests.empty()) << line->requests.size() << " request frames kept";
}

// ---- line threads ----

// A serial line "line1" at `port` with one single-loop device "oven1"
// polled every 20 ms.
LineSpec OneOvenOn(const std::filesystem::path& port) {
  LineSpec spec;
  spec.name = "line1";
  spec.kind = LineKind::Serial;
  spec.path = port.string();
  DeviceSpec device;
  device.name = "oven1";
  device.config.loops = 1;
  device.intervalMs = 20;
  spec.devices.push_back(device);
  return spec;
}

// The states a line thread publishes, in order, for the test to wait on.
class StateLog final : public Outbox {
 public:
  void data(const std::string& /*topic*/, std::string /*payload*/) override {}
  void transient(const std::string& /*topic*/, std::string /*payload*/) override {}
  void state(const std::string& /*topic*/, std::string payload) override {
    {
      const std::lock_guard lock(mutex_);
      states_.push_back(nlohmann::json::parse(payload));
    }
    changed_.notify_all();
  }
  // Waits up to 20 s for a state after the first `from` to satisfy `match`;
  // its index, or -1.
  template <typename Match>
  int waitFor(std::size_t from, Match match) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (std::size_t i = from; i < states_.size(); ++i) {
        if (match(states_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  [[nodiscard]] std::string text() {
    const std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& j : states_) all += j.dump() + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> states_;
};

// A USB adapter unplugged and plugged in again: the device node goes (the
// far end of a pseudo-terminal closed), later one comes back under the same
// name (a link, as udev's by-id names are). The line is closed, its devices
// published offline with the port's fault, and opened again once the name
// leads to a port.
TEST(GatewayLine, APortThatFailsIsOpenedAgainWhenItReturns) {
  lines::SimOptions o;
  o.loops = 1;
  auto first = std::make_unique<lines::testing::SimThread>(o);
  ASSERT_FALSE(first->path().empty());
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qz-gateway-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path port = dir / "ttyUSB-plant";
  std::filesystem::create_symlink(first->path(), port);

  const LineSpec spec = OneOvenOn(port);
  StateLog states;
  std::ostringstream logText;
  Log log(logText);
  JsonFormat json("plant", states);
  LineWorker worker(spec, "plant", 3600, states, json, log);
  worker.start();
  const auto online = [](const nlohmann::json& j) { return j["state"] == "online"; };
  const int up = states.waitFor(0, online);
  ASSERT_GE(up, 0) << states.text() << logText.str();

  first.reset();  // unplugged
  const int lost = states.waitFor(static_cast<std::size_t>(up), [](const nlohmann::json& j) {
    return j["state"] == "offline" &&
           j["cause"].get<std::string>().find("line line1 lost: ") != std::string::npos;
  });
  ASSERT_GE(lost, 0) << states.text() << logText.str();

  lines::testing::SimThread second(o);  // plugged in again
  ASSERT_FALSE(second.path().empty());
  std::filesystem::remove(port);
  std::filesystem::create_symlink(second.path(), port);
  EXPECT_GE(states.waitFor(static_cast<std::size_t>(lost), online), 0)
      << states.text() << logText.str();
  worker.stop();
  std::filesystem::remove_all(dir);
}

// A port that cannot be opened is said in the log once, not at every
// attempt; when it opens onto an instrument that never answers, the
// device's offline cause changes to say so.
TEST(GatewayLine, TheOfflineCauseFollowsTheFaultAndAnOpenFaultIsLogged) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qz-gateway-cause-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path port = dir / "ttyUSB-missing";
  const LineSpec spec = OneOvenOn(port);
  StateLog states;
  lines::testing::SharedLog logText;
  Log log(logText.stream);
  JsonFormat json("plant", states);
  LineWorker worker(spec, "plant", 3600, states, json, log);
  worker.start();
  const int missing = states.waitFor(0, [](const nlohmann::json& j) {
    return j["cause"].get<std::string>().find("cannot be opened") != std::string::npos;
  });
  ASSERT_GE(missing, 0) << states.text();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // attempts at 1 and 3 s
  const auto count = [](const std::string& all, const std::string& what) {
    std::size_t n = 0;
    for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(logText.text(), "line line1 cannot be opened"), 1U) << logText.text();

  // A pseudo-terminal nobody answers on: the instrument is silent.
  const int silent = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(::grantpt(silent), 0);
  ASSERT_EQ(::unlockpt(silent), 0);
  std::filesystem::create_symlink(::ptsname(silent), port);
  const int noReply =
      states.waitFor(static_cast<std::size_t>(missing), [](const nlohmann::json& j) {
        return j["state"] == "offline" &&
               j["cause"].get<std::string>().find("failed cycles in a row, last: no reply") !=
                   std::string::npos;
      });
  EXPECT_GE(noReply, 0) << states.text() << logText.text();
  worker.stop();
  ::close(silent);
  std::filesystem::remove_all(dir);
}

// ---- broker client ----

// A port on the loopback where nothing listens.
int ClosedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// With no broker to take them, data messages wait, the oldest beyond the
// queue's limit dropped and counted; a stop ends the connection attempts at
// once and says what was never delivered.
TEST(GatewayBroker, WithNoBrokerDataWaitsBoundedAndAStopEndsTheAttempts) {
  BrokerSpec spec;
  spec.port = ClosedPort();
  spec.clientId = "qz-test-nobroker";
  spec.topicPrefix = "plant";
  spec.queueLimit = 3;
  std::ostringstream logText;
  Log log(logText);
  auto client = std::make_unique<MqttClient>(spec, std::nullopt, log);
  client->start();
  for (int i = 0; i < 5; ++i)
    client->data("plant/oven1/data", "{\"cycle\":" + std::to_string(i) + "}");
  const MqttClient::Counters c = client->counters();
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.queued, 3U);
  EXPECT_EQ(c.dropped, 2U);
  auto stopped = std::async(std::launch::async, [&] {
    client->stop(100);
    client.reset();
  });
  // Without the stop reaching the network thread it would go on retrying.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(logText.str().find("stopping with 3 data messages not acknowledged"), std::string::npos)
      << logText.str();
}

// Each value's quality follows the cycles of a rotation: held over (stale,
// with the time it was read) only by a failed cycle of the parameter that
// refreshes it, good again once that parameter is read, bad before its
// first reading and on an offline device; a record lists only exceptions.
TEST(GatewayQuality, ValuesAreHeldOverOnlyByTheCyclesMeantToRefreshThem) {
  using Q = Quality;
  struct Step {
    std::int32_t code;
    std::int32_t status;
    std::vector<std::int64_t> refreshed;  // cycle that last stored each channel
    std::vector<Q> expected;
  };
  // Channel 0 the status; 1 and 2 read by code 10, 3 and 4 by code 20.
  const Step steps[] = {
      {10, 0, {1, 1, 1, 0, 0}, {Q::Good, Q::Good, Q::Good, Q::Bad, Q::Bad}},
      {20, 0, {2, 1, 1, 2, 2}, {Q::Good, Q::Good, Q::Good, Q::Good, Q::Good}},
      // Code 10 fails at its second loop: the first loop's value is new.
      {10, 1, {3, 3, 1, 2, 2}, {Q::Good, Q::Good, Q::Stale, Q::Good, Q::Good}},
      {20, 0, {4, 3, 1, 4, 4}, {Q::Good, Q::Good, Q::Stale, Q::Good, Q::Good}},
      {10, 0, {5, 5, 5, 4, 4}, {Q::Good, Q::Good, Q::Good, Q::Good, Q::Good}},
      // A code never seen good holds over every value it did not store.
      {30, 1, {6, 5, 5, 4, 4}, {Q::Good, Q::Stale, Q::Stale, Q::Stale, Q::Stale}},
  };
  ChannelQuality quality(5);
  const std::vector<runner::Channel> channels{
      {1, "status"}, {2, "PV(1)"}, {2, "PV(2)"}, {2, "SV(1)"}, {2, "SV(2)"}};
  std::int64_t number = 0;
  for (const Step& s : steps) {
    runner::Cycle c;
    c.number = ++number;
    c.code = s.code;
    c.status = s.status;
    c.refreshed = s.refreshed;
    quality.note(c, 1'700'000'000'000 + number * 1000);
    for (std::size_t i = 0; i < channels.size(); ++i) {
      EXPECT_EQ(quality.of(i, false), s.expected[i]) << "cycle " << number << " channel " << i;
    }
  }
  std::vector<ValueMark> marks;
  nlohmann::json record;
  quality.mark(marks, false);
  runner::AddMarks(record, channels, marks);
  EXPECT_EQ(record["stale"]["PV(2)"], "2023-11-14T22:13:25.000Z") << record.dump();
  EXPECT_EQ(record["stale"].size(), 4U);
  EXPECT_FALSE(record.contains("bad"));
  nlohmann::json offline;
  quality.mark(marks, true);
  runner::AddMarks(offline, channels, marks);
  EXPECT_EQ(offline["bad"], nlohmann::json({"PV(1)", "PV(2)", "SV(1)", "SV(2)"}));
  EXPECT_FALSE(offline.contains("stale"));

  ChannelQuality fresh(5);
  runner::Cycle all;
  all.number = 1;
  all.refreshed = {1, 1, 1, 1, 1};
  fresh.note(all, 1);
  nlohmann::json compact;
  fresh.mark(marks, false);
  runner::AddMarks(compact, channels, marks);
  EXPECT_TRUE(compact.is_null()) << compact.dump();  // nothing added when all are good
}

// A store file in a folder of its own, gone with the fixture; a log to read
// back, and a broker client's settings that never reach a broker.
struct StoreBench {
  std::filesystem::path dir;
  std::ostringstream logText;
  Log log{logText};
  BrokerSpec broker;
  StoreSpec spec;

  explicit StoreBench(const std::string& prefix)
      : dir(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    broker.topicPrefix = "qz/t";
    spec.path = (dir / "t.store").string();
    spec.commitMs = 5;
  }
  StoreBench(const StoreBench&) = delete;
  StoreBench& operator=(const StoreBench&) = delete;
  ~StoreBench() { std::filesystem::remove_all(dir); }
  // The bytes of the store on disk, its write-ahead log included.
  [[nodiscard]] std::uintmax_t onDisk() const {
    std::uintmax_t total = 0;
    for (const char* leaf : {"", "-wal"}) {
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(spec.path + leaf, ec);
      if (!ec) total += bytes;
    }
    return total;
  }
};

// The store holds no more than store_limit_mb: beyond it the oldest go,
// counted with the client's drops and logged; what it keeps, and each
// device's last seq, are there for the next start.
TEST(GatewayStore, BeyondItsLimitTheOldestAreDroppedAndTheRestKeptForTheNextStart) {
  StoreBench bench("qz-store-");
  std::ostringstream& logText = bench.logText;
  Log& log = bench.log;
  BrokerSpec& broker = bench.broker;
  broker.queueLimit = 10;  // the client, never connected, takes ten
  StoreSpec& spec = bench.spec;
  spec.limitMb = 1;
  const std::string payload = "{\"x\":\"" + std::string(5000, 'x') + "\"}";
  constexpr std::uint64_t kRecords = 600;  // about 3 MB
  {
    MqttClient client(broker, std::nullopt, log);
    Store store(spec, client, log);
    EXPECT_TRUE(store.durable());
    EXPECT_GT(store.firstSeq("d"), 1'000'000'000'000'000U);  // from the clock: never seen
    store.start();
    for (std::uint64_t i = 1; i <= kRecords; ++i) {
      store.record("qz/t/d/data", payload, "d", i);
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    store.stop();
    const std::uint64_t dropped = client.counters().dropped;
    EXPECT_GT(dropped, 0U);
    EXPECT_LE(store.held() * payload.size(), 3U * 1024 * 1024 / 2) << store.held();
    // The limit bounds the bytes on disk, the write-ahead log included.
    EXPECT_LE(bench.onDisk(), 1024U * 1024 * 11 / 10);
    // Dropped: only what is really lost. The ten the client took are not,
    // though the file's copies of them went.
    EXPECT_EQ(client.counters().queued, 10U);
    EXPECT_EQ(store.held() + dropped + client.counters().queued, kRecords);
    store.finish();
  }
  log.flush();
  EXPECT_NE(logText.str().find("beyond store_limit_mb (1 MB, the file and its log): the "),
            std::string::npos)
      << logText.str();
  {
    MqttClient client(broker, std::nullopt, log);
    Store store(spec, client, log);
    EXPECT_EQ(store.firstSeq("d"), kRecords + 1);
    EXPECT_GT(store.held(), 0U);
  }
  log.flush();
  EXPECT_NE(logText.str().find("messages kept from an earlier run, published first"),
            std::string::npos);
}

// Records kept for Sparkplug B come back oldest first, each once: none while
// the session cannot take them, those of a device that cannot take them yet
// after the others, and what was sent is not sent again, in the same run or
// the next. The JSON queue knows nothing of them.
TEST(GatewayStore, RecordsKeptForSparkplugComeBackInOrderEachOnce) {
  StoreBench bench("qz-spstore-");
  std::ostringstream& logText = bench.logText;
  Log& log = bench.log;
  BrokerSpec& broker = bench.broker;
  StoreSpec& spec = bench.spec;
  // Until `done` holds, or two seconds have passed.
  const auto until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  // What the replayer answers for each device, and what it was handed.
  std::mutex m;
  std::map<std::string, Replayed> answer;
  std::vector<std::string> handed;
  const auto replayer = [&](const std::string& device, const std::string& record) {
    const std::lock_guard lock(m);
    const auto a = answer.find(device);
    const Replayed r = a != answer.end() ? a->second : Replayed::NotNow;
    if (r != Replayed::NotNow) handed.push_back(record);
    return r;
  };
  const auto taken = [&] {
    const std::lock_guard lock(m);
    return handed;
  };
  const std::vector<std::string> first{"a1", "b1", "a2", "a3", "b2", "a4"};
  {
    MqttClient client(broker, std::nullopt, log);
    Store store(spec, client, log);
    store.replayToSparkplug(replayer, 2);
    store.start();
    for (const std::string& r : first) store.keepForSparkplug(r.substr(0, 1), r);
    EXPECT_TRUE(until([&] { return store.heldForSparkplug() == first.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(taken().empty()) << "nothing while the session cannot take it";
    store.finish();
    EXPECT_EQ(store.held(), 0U) << "the JSON queue holds none of them";
  }
  {
    MqttClient client(broker, std::nullopt, log);
    Store store(spec, client, log);
    EXPECT_EQ(store.heldForSparkplug(), first.size());
    {
      const std::lock_guard lock(m);
      answer = {{"a", Replayed::Sent}, {"b", Replayed::Later}};
    }
    store.replayToSparkplug(replayer, 2);
    store.start();
    store.keepForSparkplug("a", "a5");
    EXPECT_TRUE(until([&] { return taken().size() == 5 + 1; }));  // b1 answered Later
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(taken(), (std::vector<std::string>{"a1", "b1", "a2", "a3", "a4", "a5"}));
    {
      const std::lock_guard lock(m);
      answer["b"] = Replayed::Sent;
      handed.clear();
    }
    store.retrySparkplug();
    EXPECT_TRUE(until([&] { return taken().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(taken(), (std::vector<std::string>{"b1", "b2"})) << "each once";
    // The last ones kept, then the replay stopped before they went.
    {
      const std::lock_guard lock(m);
      answer.clear();
      handed.clear();
    }
    store.keepForSparkplug("a", "a6");
    store.keepForSparkplug("c", "c1");
    EXPECT_TRUE(until([&] { return store.heldForSparkplug() == 2; }));
    store.finish();
  }
  {
    MqttClient client(broker, std::nullopt, log);
    Store store(spec, client, log);
    {
      const std::lock_guard lock(m);
      answer = {{"a", Replayed::Sent}, {"c", Replayed::Dropped}};
    }
    store.replayToSparkplug(replayer, 2);
    store.start();
    EXPECT_TRUE(until([&] { return store.heldForSparkplug() == 0; }));
    EXPECT_EQ(taken(), (std::vector<std::string>{"a6", "c1"})) << "nothing sent before again";
    store.finish();
  }
  log.flush();
  const std::string text = logText.str();
  EXPECT_NE(text.find("6 records for Sparkplug B kept for the next start"), std::string::npos)
      << text;
  EXPECT_NE(text.find("6 records kept from an earlier run for Sparkplug B"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("messages kept"), std::string::npos) << text;
}

// The records kept for Sparkplug B are within store_limit_mb too: beyond it
// their oldest go, said in the log.
TEST(GatewayStore, RecordsKeptForSparkplugStayWithinTheLimit) {
  StoreBench bench("qz-splimit-");
  std::ostringstream& logText = bench.logText;
  Log& log = bench.log;
  BrokerSpec& broker = bench.broker;
  StoreSpec& spec = bench.spec;
  spec.limitMb = 1;
  const std::string record = "{\"x\":\"" + std::string(5000, 'x') + "\"}";
  constexpr std::uint64_t kRecords = 600;  // about 3 MB
  {
    MqttClient client(broker, std::nullopt, log);
    Store store(spec, client, log);
    store.replayToSparkplug([](const std::string&, const std::string&) { return Replayed::NotNow; },
                            10);
    store.start();
    for (std::uint64_t i = 1; i <= kRecords; ++i) {
      store.keepForSparkplug("d", record);
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    store.stop();
    EXPECT_GT(store.heldForSparkplug(), 0U);
    EXPECT_LT(store.heldForSparkplug(), kRecords);
    EXPECT_LE(store.heldForSparkplug() * record.size(), 3U * 1024 * 1024 / 2);
    EXPECT_LE(bench.onDisk(), 1024U * 1024 * 11 / 10);
    EXPECT_EQ(client.counters().dropped, 0U) << "no JSON message was dropped";
    store.finish();
  }
  log.flush();
  EXPECT_NE(logText.str().find("oldest records kept for Sparkplug B lost"), std::string::npos)
      << logText.str();
}

}  // namespace
}  // namespace qz::gateway
