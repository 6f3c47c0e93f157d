#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/lines/Lines.h"
#include "host/lines/NetLine.h"

namespace qz::lines {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Telnet command bytes. IAC introduces a command, which is why a data byte of the same value has
// to be sent twice.
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kWont = 252;

// An IPv6 host needs brackets to keep its colons apart from the port's. They are removed from
// `host`, and EndpointText puts them back.
TEST(NetAddressTest, SchemesHostsAndPorts) {
  std::string error;
  auto a = ParseNetAddress("rfc2217://[2001:db8::7]:2001", error);
  ASSERT_TRUE(a) << error;
  EXPECT_EQ(a->scheme, NetScheme::ComPort);
  EXPECT_EQ(a->host, "2001:db8::7");
  EXPECT_EQ(a->port, 2001);
  EXPECT_EQ(EndpointText(*a), "[2001:db8::7]:2001");
  a = ParseNetAddress("TCP://ds-1.plant:4001", error);
  ASSERT_TRUE(a) << error;
  EXPECT_EQ(a->scheme, NetScheme::Raw);
  EXPECT_EQ(EndpointText(*a), "ds-1.plant:4001");
  EXPECT_TRUE(IsNetLineName("tcp://x"));
  EXPECT_FALSE(IsNetLineName("/dev/ttyUSB0"));
  EXPECT_FALSE(IsNetLineName("tcp:/x:1"));
  for (const char* bad : {"tcp://", "tcp://h:", "tcp://h:-1", "tcp://h:+1", "tcp://h:1:2",
                          "tcp://[]:1", "tcp://[::1]", "tcp://h_1:1", "udp://h:1"}) {
    EXPECT_FALSE(ParseNetAddress(bad, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(ComPortTelnetTest, DataBytesEqualToIacAreDoubledAndUndoubledAcrossChunks) {
  Bytes wire;
  ComPortTelnet::escape(Bytes{0x81, kIac, 0x00, kIac}, wire);
  EXPECT_EQ(wire, (Bytes{0x81, kIac, kIac, 0x00, kIac, kIac}));
  ComPortTelnet telnet;
  Bytes data;
  Bytes reply;
  // Split in the middle of a doubled IAC.
  telnet.receive(std::span(wire).first(2), data, reply);
  // The first chunk ended as 81 FF, with the second FF still to come. The decoder must remember
  // the open IAC, or it would take this FF for the start of a new command.
  telnet.receive(std::span(wire).subspan(2), data, reply);
  EXPECT_EQ(data, (Bytes{0x81, kIac, 0x00, kIac}));
  EXPECT_TRUE(reply.empty());
}

TEST(ComPortTelnetTest, NegotiationIsAnsweredWithoutLoops) {
  ComPortTelnet telnet;
  Bytes data;
  Bytes reply;
  // Our options acknowledged: no answer. Others the server offers or asks
  // for: declined once. A refusal of an option we never had: no answer.
  telnet.receive(
      Bytes{kIac,  kDo, 44,   kIac, kDo, 0,    kIac,  kWill, 0,    kIac,  kWill, 3,   kIac,
            kWill, 1,   kIac, kDo,  24,  kIac, kDont, 1,     kIac, kWont, 5,     0x42},
      data, reply);
  EXPECT_EQ(telnet.offer(), ComPortTelnet::Offer::Accepted);
  // WILL 1 is answered with DONT 1 and DO 24 with WONT 24. Options 44, 0 and 3 draw no answer,
  // because replying to an acknowledgement could make both sides answer each other forever.
  EXPECT_EQ(reply, (Bytes{kIac, kDont, 1, kIac, kWont, 24}));
  EXPECT_EQ(data, Bytes{0x42});
  ComPortTelnet refused;
  refused.receive(Bytes{kIac, kDont, 44}, data, reply);
  EXPECT_EQ(refused.offer(), ComPortTelnet::Offer::Refused);
}

TEST(ComPortTelnetTest, SettingsGoOutEscapedAndTheServersAnswersAreKept) {
  // 65280 baud: a value byte of 255 must be doubled inside the subnegotiation.
  const Bytes out = ComPortTelnet::settings({65280, 'E', 7, 2});
  // 65280 is 0x0000FF00, sent high byte first as 0 0 255 0; the 255 is doubled, and the closing
  // IAC SE stays single.
  const Bytes baud{kIac, kSb, 44, 1, 0, 0, kIac, kIac, 0, kIac, kSe};
  EXPECT_NE(std::search(out.begin(), out.end(), baud.begin(), baud.end()), out.end());
  // Parity 'E' travels as 3. Each part is searched for on its own, so their order in `out` is left
  // open.
  for (const Bytes& part :
       {Bytes{kIac, kSb, 44, 2, 7, kIac, kSe}, Bytes{kIac, kSb, 44, 3, 3, kIac, kSe},
        Bytes{kIac, kSb, 44, 4, 2, kIac, kSe}}) {
    EXPECT_NE(std::search(out.begin(), out.end(), part.begin(), part.end()), out.end());
  }
  EXPECT_EQ(ComPortTelnet::purgeInput(), (Bytes{kIac, kSb, 44, 12, 1, kIac, kSe}));

  ComPortTelnet telnet;
  Bytes data;
  Bytes reply;
  // The server answers with the command number plus 100, so 101 replies to 1. The 0x01 between two
  // subnegotiations is line data and must come through.
  telnet.receive(Bytes{kIac, kSb, 44,  101, 0,    0,   kIac, kIac, 0,  kIac, kSe, 0x01, kIac,
                       kSb,  44,  102, 7,   kIac, kSe, kIac, kSb,  44, 103,  3,   kIac, kSe},
                 data, reply);
  // Baud rate, data size and parity are known by now, but the stop size is not, and all four are
  // needed.
  EXPECT_FALSE(telnet.settingsAnswered());
  telnet.receive(Bytes{kIac, kSb, 44, 104, 2, kIac, kSe}, data, reply);
  ASSERT_TRUE(telnet.settingsAnswered());
  EXPECT_EQ(*telnet.baud(), 65280U);
  EXPECT_EQ(*telnet.dataSize(), 7);
  EXPECT_EQ(*telnet.parity(), 3);
  EXPECT_EQ(*telnet.stopSize(), 2);
  EXPECT_EQ(data, Bytes{0x01});
}

TEST(ComPortTelnetTest, AnOverlongSubnegotiationIsDroppedAndDataGoesOn) {
  ComPortTelnet telnet;
  Bytes in{kIac, kSb, 44, 101};
  // Far longer than a real answer. None of these bytes may reach `data`, and the 0x55 after IAC SE
  // must.
  in.insert(in.end(), 10'000, 0x11);
  in.insert(in.end(), {kIac, kSe, 0x55});
  Bytes data;
  Bytes reply;
  telnet.receive(in, data, reply);
  EXPECT_FALSE(telnet.baud());
  EXPECT_EQ(data, Bytes{0x55});
}

// A one-connection server on the loopback that sends `greeting` and then
// either keeps the connection until the client goes or closes it.
class OneShotServer {
 public:
  OneShotServer(Bytes greeting, bool closeAfter) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a client may connect before accept is reached.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, greeting = std::move(greeting), closeAfter] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      (void)::write(c, greeting.data(), greeting.size());
      if (!closeAfter) {
        std::array<char, 256> sink{};
        // Reads and discards until the client closes, so the client must be gone before the
        // destructor can join. The tests declare the line after the server, which destroys it
        // first.
        while (::read(c, sink.data(), sink.size()) > 0) {
        }
      }
      ::close(c);
    });
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;
  // On Linux the shutdown wakes a thread still blocked in accept; without it the join could wait
  // forever. The descriptor is closed only after the join, while nobody uses it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(NetLineTest, AServerThatRefusesTheOptionOrHangsUpIsAFaultNamingTheLine) {
  {
    // The connection is kept open, so the failure must come from the refusal and not from a
    // hang-up.
    OneShotServer server(Bytes{kIac, kDont, 44}, false);
    try {
      SerialLine line(server.url("rfc2217"), {});
      FAIL() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                server.url("rfc2217") +
                    ": the device server refuses the COM Port Control option (RFC 2217): use "
                    "tcp:// for a raw port");
    }
  }
  {
    OneShotServer server(Bytes{0x81, 0x82}, true);
    SerialLine line(server.url("tcp"), {});
    EXPECT_FALSE(line.unapplied().empty());
    std::array<std::uint8_t, 4> into{};
    // Returns with the two bytes there are instead of waiting for all four.
    EXPECT_EQ(line.readSome(into, 2000), 2U);
    EXPECT_EQ(into[0], 0x81);
    // A closed connection has to throw: a plain count of 0 would look like an instrument that
    // stays silent.
    try {
      (void)line.read(into, 2000);
      FAIL() << "read past the end";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                server.url("tcp") + ": the device server closed the connection");
    }
  }
}

// A port on the loopback that was free a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(a.sin_port);
}

// ser2net in the foreground with an RFC 2217 port on the loopback in front
// of the serial device `device`; stopped when it goes. Not started (found()
// false) where ser2net is not installed.
class Ser2net {
 public:
  explicit Ser2net(const std::string& device) {
    for (const char* path : {"/usr/sbin/ser2net", "/usr/local/sbin/ser2net"}) {
      if (::access(path, X_OK) == 0) program_ = path;
    }
    if (program_.empty()) return;
    std::string folder = "/tmp/qz-ser2net-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("no folder for ser2net");
    folder_ = folder;
    port_ = FreePort();
    std::ofstream(folder_ + "/ser2net.yaml")
        << "connection: &telnet\n  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_
        << "\n  connector: serialdev," << device << ",9600n81,local\n";
    const std::string conf = folder_ + "/ser2net.yaml";
    const std::string pidFile = folder_ + "/ser2net.pid";
    std::vector<std::string> args{program_, "-n", "-u", "-c", conf, "-P", pidFile};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start ser2net");
    }
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;
  ~Ser2net() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  [[nodiscard]] bool found() const { return !program_.empty(); }
  [[nodiscard]] std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string program_;
  std::string folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Through a real device server the RFC 2217 port doubles the data bytes
// equal to Telnet's IAC on the way out and undoubles them on the way in:
// every byte value reaches the far wire and comes back as it was.
TEST(NetLineTest, EveryByteValuePassesBothWaysThroughARealDeviceServer) {
  Pty pty = OpenPty();
  Ser2net server(pty.slavePath);
  if (!server.found()) GTEST_SKIP() << "ser2net not installed (Debian package ser2net)";
  // The server listens once it has read its configuration.
  std::optional<SerialLine> line;
  for (int attempt = 0; attempt < 100 && !line; ++attempt) {
    try {
      line.emplace(server.url(), LineSettings{});
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).find("cannot connect") == std::string::npos) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(line) << "ser2net does not listen at " << server.url();
  EXPECT_TRUE(line->unapplied().empty()) << line->unapplied();

  Bytes all(512);
  std::iota(all.begin(), all.begin() + 256, std::uint8_t{0});
  std::iota(all.rbegin(), all.rbegin() + 256, std::uint8_t{0});  // and 255 twice in the middle
  line->write(all);
  Bytes far(all.size());
  EXPECT_EQ(pty.master->read(far, 3000), all.size());
  EXPECT_EQ(far, all) << "on the far wire";

  pty.master->write(all);
  Bytes back(all.size());
  EXPECT_EQ(line->read(back, 3000), all.size());
  EXPECT_EQ(back, all) << "back from the far wire";
}

}  // namespace
}  // namespace qz::lines
