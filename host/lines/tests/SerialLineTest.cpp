/*
 * Checks SerialLine over a pseudo-terminal, whose master end plays the device, so no hardware is
 * needed. The data tests build a PtyPair, write at one end and compare what the reads at the other
 * end return. The tests of opening construct SerialLine straight on the slave path and look at the
 * exception, or at the settings it reports as unapplied. The phone number test opens no line at
 * all.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

#include "LinesTestSupport.h"

namespace qz::lines {
namespace {

using testing::Readable;

// Both ends of a pseudo-terminal: `far` plays the device, `line` is opened
// by path as a program opens its port.
struct PtyPair {
  // Declaration order matters: `far` binds to the master held here and `line` opens this slave
  // path, so `pty` has to be initialised before both.
  Pty pty = OpenPty();
  SerialLine& far = *pty.master;
  SerialLine line{pty.slavePath, LineSettings{}};
};

// A port is ours alone: one that another program holds is refused with the
// reason.
TEST(SerialLineTest, APortInUseIsRefusedWithTheReason) {
  {
    Pty pty = OpenPty();
    const int other = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // An flock belongs to the open file description, so this second open in the same process
    // conflicts with the line just as another program's would.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    try {
      SerialLine line(pty.slavePath, {});
      ADD_FAILURE() << "a locked port was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    ::close(other);
    EXPECT_NO_THROW(SerialLine(pty.slavePath, {})) << "free again";
  }
  {
    Pty pty = OpenPty();
    // Opened before the line takes the port, because a later plain open can be refused while
    // exclusive mode is on. It also keeps the terminal alive, so that its flag can still be read
    // afterwards.
    const int other = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);  // kept open meanwhile
    ASSERT_GE(other, 0);
    int exclusive = 0;
    {
      SerialLine first(pty.slavePath, {});
      EXPECT_THROW(SerialLine(pty.slavePath, {}), std::runtime_error) << "held by the first";
      ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
      EXPECT_EQ(exclusive, 1) << "exclusive while held";
    }
    // Exclusive mode belongs to the terminal, not to a descriptor. With `other` still open,
    // closing the line's descriptor would not clear it, so the line has to do that itself.
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "let go with the line, though the terminal stays open";
    ::close(other);
  }
}

TEST(SerialLineTest, ReadLineSplitsAtLineEndsSkipsBlankLinesAndKeepsAPartialLine) {
  PtyPair p;
  p.far.writeText("\r\n\r\nOK\r\nCONNECT 9600\rRING\nNO CARR");
  EXPECT_EQ(p.line.readLine(1000), "OK");
  EXPECT_EQ(p.line.readLine(1000), "CONNECT 9600");
  EXPECT_EQ(p.line.readLine(1000), "RING");
  EXPECT_EQ(p.line.readLine(30), "") << "no whole line yet";
  p.far.writeText("IER\r\n");
  EXPECT_EQ(p.line.readLine(1000), "NO CARRIER") << "the partial line was kept";
}

TEST(SerialLineTest, ReadStopsWhenFullOrAtTheTimeoutWithWhatCame) {
  PtyPair p;
  // Twelve bytes against a buffer of ten: the first read fills up and returns 10, the second times
  // out with the 2 left over, and the third returns 0.
  p.far.writeText("0123456789AB");
  std::array<std::uint8_t, 10> into{};
  ASSERT_EQ(p.line.read(into, 1000), 10U);
  EXPECT_EQ(std::string(into.begin(), into.end()), "0123456789");
  into.fill(0);
  ASSERT_EQ(p.line.read(into, 30), 2U);
  EXPECT_EQ(std::string(into.begin(), into.begin() + 2), "AB");
  EXPECT_EQ(p.line.read(into, 30), 0U);
}

TEST(SerialLineTest, DiscardInputDropsEverythingReceivedSoFar) {
  PtyPair p;
  p.far.writeText("stale reply");
  // Waits until the bytes have arrived; otherwise the discard could run too early and the stale
  // text would turn up after it.
  ASSERT_TRUE(Readable(p.line.fd(), 2000));
  // Part of it already taken into the line's own buffer by a line read.
  EXPECT_EQ(p.line.readLine(30), "");
  // Both the line's own buffer and the terminal's input queue must end up empty, since a flush of
  // the queue alone would leave the bytes that readLine took.
  p.line.discardInput();
  EXPECT_TRUE(p.line.readAvailable().empty());
  p.far.writeText("fresh");
  std::array<std::uint8_t, 5> into{};
  ASSERT_EQ(p.line.read(into, 1000), 5U);
  EXPECT_EQ(std::string(into.begin(), into.end()), "fresh");
}

TEST(SerialLineTest, BinaryBytesPassUntranslated) {
  PtyPair p;
  // All 256 values include those a terminal may act on, such as 0x03 (interrupt), 0x0D (translated
  // to a newline) and 0x13 (stops output). Both directions are tried, as input and output
  // processing are separate settings.
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  p.line.write(all);
  std::vector<std::uint8_t> got(all.size());
  ASSERT_EQ(p.far.read(got, 2000), all.size());
  EXPECT_EQ(got, all);
  p.far.write(all);
  got.assign(all.size(), 0);
  ASSERT_EQ(p.line.read(got, 2000), all.size());
  EXPECT_EQ(got, all);
}

TEST(SerialLineTest, ABrokenLineRaisesOnRead) {
  PtyPair p;
  // Destroying the master hangs up the slave. `far` dangles from here on and must not be used.
  p.pty.master.reset();
  std::array<std::uint8_t, 4> into{};
  EXPECT_THROW((void)p.line.read(into, 200), std::runtime_error);
}

TEST(SerialLineTest, OpenFailuresNameTheLineAndTheReason) {
  const Pty pty = OpenPty();
  const struct {
    std::string path;
    LineSettings settings;
    std::string expected;
  } rows[] = {
      {"/nonexistent/ttyS9", {}, "/nonexistent/ttyS9: cannot open"},
      {"/dev/null", {}, "/dev/null: not a serial line"},
      {pty.slavePath, {12345, 'N', 8, 1}, "unsupported baud rate 12345"},
      {pty.slavePath, {9600, 'X', 8, 1}, "parity must be N, E or O"},
      {pty.slavePath, {9600, 'N', 9, 1}, "data bits must be 5 to 8"},
      {pty.slavePath, {9600, 'N', 8, 3}, "stop bits must be 1 or 2"},
  };
  for (const auto& row : rows) {
    try {
      SerialLine line(row.path, row.settings);
      ADD_FAILURE() << row.path << " opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.expected), std::string::npos) << "got: " << e.what();
    }
  }
  // Settings that are valid open fine: 7E2 at 19200.
  EXPECT_NO_THROW(SerialLine(pty.slavePath, LineSettings{19200, 'E', 7, 2}));
}

TEST(SerialLineTest, APseudoTerminalTakesWhatItCanAndSaysWhatNot) {
  const struct {
    LineSettings settings;
    std::string unapplied;
  } rows[] = {
      {{9600, 'N', 8, 1}, ""},
      {{19200, 'N', 8, 2}, ""},
      {{9600, 'E', 8, 1},
       "parity E not applied: a pseudo-terminal carries 8 data bits and no "
       "parity bit"},
      {{9600, 'O', 7, 2}, "parity O and 7 data bits not applied"},
      {{1200, 'N', 5, 1}, "5 data bits not applied"},
  };
  for (const auto& row : rows) {
    const Pty pty = OpenPty(row.settings);
    EXPECT_EQ(pty.master->unapplied().substr(0, row.unapplied.size()), row.unapplied);
    // Opened run after run, as by a program started again and again.
    for (int run = 1; run <= 3; ++run) {
      try {
        const SerialLine line(pty.slavePath, row.settings);
        EXPECT_EQ(line.unapplied().substr(0, row.unapplied.size()), row.unapplied);
        // With an empty expected text the prefix comparison compares "" with "", so this line is
        // what demands that nothing be reported for 8N1 and 8N2.
        EXPECT_EQ(line.unapplied().empty(), row.unapplied.empty());
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << row.settings.parity << row.settings.dataBits << " run " << run << ": "
                      << e.what();
      }
    }
  }
  // Settings no line takes are still refused on a pseudo-terminal.
  const Pty pty = OpenPty();
  // Nine data bits are an error rather than an entry in unapplied(), although parity E alone would
  // be tolerated here.
  EXPECT_THROW(SerialLine(pty.slavePath, LineSettings{9600, 'E', 9, 1}), std::runtime_error);
}

TEST(PhoneNumberTest, OnlyDialCharactersPass) {
  for (const std::string_view good :
       {"5551234", "+49 (30) 123-4567", "*70,5551234", "T5551234", "W9P123", "#31#5551234", "0"}) {
    EXPECT_TRUE(ValidPhoneNumber(good)) << good;
  }
  // A carriage return ends a modem command, so the text after one could run as a command of its
  // own. The entry with a zero byte gives its length, 7, because a view made from the bare literal
  // would stop at "555", which is a number that passes.
  for (const std::string_view bad : {
           std::string_view(""),
           std::string_view("   "),
           std::string_view("()-+,"),  // nothing to dial
           std::string_view("123;ATH"),
           std::string_view("123\r\nATZ"),
           std::string_view("123\rATH"),
           std::string_view("123\nATH"),
           std::string_view("t5551234"),  // lower-case modifiers are refused
           std::string_view("555w1"),
           std::string_view("555!"),
           std::string_view("555@"),
           std::string_view("5\t55"),
           std::string_view("555\0ATH", 7),
       }) {
    EXPECT_FALSE(ValidPhoneNumber(bad)) << testing::Hex(bad);
  }
}

}  // namespace
}  // namespace qz::lines
