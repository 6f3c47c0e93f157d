// Several instruments of one kind on one simulated line: each answers its own
// addresses only, keeps its own parameters, and the line stays silent for an
// address nobody has. Frames are built here byte by byte from the wire format,
// apart from the instrument model's own helpers, so that a fault shared by
// both sides cannot hide.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "LinesTestSupport.h"

namespace qz::lines {
namespace {

using testing::Hex;
using testing::SimThread;

constexpr std::uint8_t kRead = 0x52;
constexpr std::uint8_t kWrite = 0x43;
constexpr int kNoReplyMs = 300;  // the serial driver's reply timeout

// address+0x80 twice, command, code, value (LE), checksum (LE) of
// code*256 + command + value + address.
sim::Request Frame(std::int32_t address, std::uint8_t command, std::uint8_t code,
                   std::int16_t value = 0) {
  // The cast turns a negative value into its two's complement word before it is shifted and
  // summed: -1 becomes 0xFFFF and goes out as FF FF.
  const auto v = static_cast<std::uint16_t>(value);
  // Summed in 32 bits and cut to 16, as the checksum wraps at 65536. A read of code 22 at address
  // 3 gives 22 * 256 + 82 + 0 + 3 = 5717, or 0x1655.
  const auto sum = static_cast<std::uint16_t>((static_cast<std::uint32_t>(code) * 256U + command +
                                               v + static_cast<std::uint32_t>(address)) &
                                              0xFFFFU);
  const auto a = static_cast<std::uint8_t>(address + 0x80);
  // That read goes out as 83 83 52 16 00 00 55 16: both words carry their low byte first.
  return {a,
          a,
          command,
          code,
          static_cast<std::uint8_t>(v & 0xFFU),
          static_cast<std::uint8_t>(v >> 8U),
          static_cast<std::uint8_t>(sum & 0xFFU),
          static_cast<std::uint8_t>(sum >> 8U)};
}

// A reply taken apart for the checks, in contrast to the raw bytes of sim::Reply. `mv` and `alarm`
// are single bytes on the wire, the others signed words. `checksumGood` holds only for the address
// given to Decode.
struct Reply {
  std::int16_t pv = 0;
  std::int16_t sv = 0;
  int mv = 0;
  int alarm = 0;
  std::int16_t param = 0;
  bool checksumGood = false;
};

// Low byte first, so FA 00 reads as 250. `at` + 1 must still lie inside the reply; Decode goes up
// to the word at 8, the checksum itself.
std::uint16_t WordAt(const sim::Reply& r, std::size_t at) {
  return static_cast<std::uint16_t>(r[at] | (r[at + 1] << 8U));
}

// The fields of a reply and whether its checksum (the four words at 0, 2, 4
// and 6 plus the address) is right for `address`.
Reply Decode(const sim::Reply& r, std::int32_t address) {
  // The address is not in the reply, yet it counts in the sum, so a reply checked against another
  // address fails. For address 3 with PV 250, SV 1000, MV 0, alarm 8 and parameter 3, the word at
  // 4 is 0x0800, and 3 + 250 + 1000 + 2048 + 3 = 3304 must stand at 8.
  auto sum = static_cast<std::uint32_t>(address);
  for (std::size_t at = 0; at < 8; at += 2) sum += WordAt(r, at);
  return {
      static_cast<std::int16_t>(WordAt(r, 0)), static_cast<std::int16_t>(WordAt(r, 2)), r[4], r[5],
      static_cast<std::int16_t>(WordAt(r, 6)), (sum & 0xFFFFU) == WordAt(r, 8)};
}

// One request on the line; the reply, or nothing within the driver's timeout.
std::optional<sim::Reply> Exchange(SerialLine& caller, const sim::Request& request) {
  // Bytes left from an earlier exchange would otherwise be read as the start of this reply.
  caller.discardInput();
  caller.write(request);
  sim::Reply reply{};
  const std::size_t got = caller.read(reply, kNoReplyMs);
  if (got == 0) return std::nullopt;
  // EXPECT and not ASSERT, since a gtest ASSERT can only return from a void function. The short
  // reply is still handed on after the failure is recorded.
  EXPECT_EQ(got, reply.size()) << "a short reply to " << Hex(request);
  return reply;
}

// What one loop is expected to report: 250 stands for 25.0.
struct Loop {
  std::int32_t address;
  std::int16_t pv;  // raw, one decimal place; the line is frozen
  std::int16_t sv;
};

// Each row runs a simulator of its own through four steps: silence at foreign addresses, a read of
// each loop, a write to one instrument with reads of both, and last a comparison of the
// simulator's trace with the exchanges made.
TEST(MultiDropTest, EachInstrumentAnswersItsOwnAddressesOnly) {
  const struct {
    const char* what;
    sim::Model model;
    int loops;
    std::vector<std::int32_t> addresses;
    // The values differ for each loop of a row, so an answer from the wrong one shows: the second
    // instrument lies 100 higher in both PV and SV, a second loop 10 higher in PV and 50 in SV.
    std::vector<Loop> owned;  // the first instrument's values as on a line of its own
    // These include the neighbours of the owned ranges: with loops at 1 to 2 and 7 to 8, addresses
    // 3, 6 and 9 catch a range that is one too long or starts one too early.
    std::vector<std::int32_t> unowned;
    std::int32_t writeTo;   // a loop of the first instrument
    std::int32_t readFrom;  // a loop of the second
  } rows[] = {
      {"two QZ46 at 3 and 5",
       sim::Model::Qz46,
       1,
       {3, 5},
       {{3, 250, 1000}, {5, 350, 1100}},
       {4, 1, 9},
       3,
       5},
      {"two one-loop QZ34M at 3 and 5",
       sim::Model::Qz34m,
       1,
       {3, 5},
       {{3, 250, 1000}, {5, 350, 1100}},
       {4, 1, 9},
       3,
       5},
      {"two two-loop QZ34M at 1 and 7",
       sim::Model::Qz34m,
       2,
       {1, 7},
       {{1, 250, 1000}, {2, 260, 1050}, {7, 350, 1100}, {8, 360, 1150}},
       {4, 9, 3, 6},
       2,
       7},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SimOptions o;
    o.model = row.model;
    o.loops = row.loops;
    o.addresses = row.addresses;
    // Without this the process values could move between reads, and the exact comparisons below
    // would not hold.
    o.frozen = true;
    SimThread sim(o);
    ASSERT_FALSE(sim.path().empty()) << sim.err.text();
    SerialLine caller(sim.path(), {});

    // Silence first: a request nobody takes must leave nothing behind that
    // spoils the requests after it.
    std::vector<std::string> nobody;
    // Each of these exchanges waits out the full 300 ms, so the row with four unowned addresses
    // spends about 1.2 s here.
    for (const std::int32_t address : row.unowned) {
      EXPECT_FALSE(Exchange(caller, Frame(address, kRead, 22))) << "address " << address;
      nobody.push_back("NOBODY " + std::to_string(address));
    }
    std::vector<std::string> answered;
    for (const Loop& loop : row.owned) {
      // Code 22 returns the instrument's address as the parameter, so the reply itself tells who
      // answered.
      const auto reply = Exchange(caller, Frame(loop.address, kRead, 22));
      ASSERT_TRUE(reply) << "address " << loop.address;
      const Reply r = Decode(*reply, loop.address);
      EXPECT_TRUE(r.checksumGood) << "address " << loop.address << ": " << Hex(*reply);
      EXPECT_EQ(r.pv, loop.pv) << "address " << loop.address;
      EXPECT_EQ(r.sv, loop.sv) << "address " << loop.address;
      EXPECT_EQ(r.mv, 0) << "address " << loop.address;
      EXPECT_EQ(r.alarm, 0x08) << "address " << loop.address << ": set value far above";
      EXPECT_EQ(r.param, loop.address) << "its address parameter";
      answered.push_back("ANSWER " + std::to_string(loop.address));
    }

    // A new set value for one instrument leaves the other's as it was.
    const auto valueOf = [&](std::int32_t address) {
      // The result is dereferenced without a check against end(), so `address` must be one of
      // `row.owned`, as `readFrom` is in each row.
      return std::find_if(row.owned.begin(), row.owned.end(),
                          [&](const Loop& l) { return l.address == address; })
          ->sv;
    };
    // A write is answered like a read, with the new value as the parameter. 1234 is not a starting
    // value of any loop, so it cannot be mistaken for one.
    const auto written = Exchange(caller, Frame(row.writeTo, kWrite, 0, 1234));
    ASSERT_TRUE(written);
    EXPECT_TRUE(Decode(*written, row.writeTo).checksumGood);
    EXPECT_EQ(Decode(*written, row.writeTo).param, 1234);
    // Read at code 0 the parameter is the set value, hence the same number is expected in `param`
    // and `sv`: 1100 in each of the three rows.
    const auto other = Exchange(caller, Frame(row.readFrom, kRead, 0));
    ASSERT_TRUE(other);
    EXPECT_TRUE(Decode(*other, row.readFrom).checksumGood);
    EXPECT_EQ(Decode(*other, row.readFrom).param, valueOf(row.readFrom));
    EXPECT_EQ(Decode(*other, row.readFrom).sv, valueOf(row.readFrom));
    // The reply to the write could merely echo the request; a second read shows that the value was
    // kept.
    const auto again = Exchange(caller, Frame(row.writeTo, kRead, 0));
    ASSERT_TRUE(again);
    EXPECT_EQ(Decode(*again, row.writeTo).sv, 1234);
    // The write, the read of the other instrument and the second read, in the order made. For the
    // first row the whole list is 3, 5, 3, 5, 3.
    answered.insert(answered.end(), {"ANSWER " + std::to_string(row.writeTo),
                                     "ANSWER " + std::to_string(row.readFrom),
                                     "ANSWER " + std::to_string(row.writeTo)});

    EXPECT_EQ(sim.traced("NOBODY"), nobody);
    EXPECT_EQ(sim.traced("ANSWER"), answered);
  }
}

// Faults are set for the line as a whole, except `silent`, which names addresses. Both instruments
// are asked in turn, so a fault that reaches only one of them, or one too many, is seen.
TEST(MultiDropTest, LineFaultsHitWhicheverInstrumentAnswers) {
  const struct {
    const char* what;
    std::function<void(SimOptions&)> fault;
    bool answers3;
    bool answers5;
    // Looked at only when a reply came, so it has no effect in the row that drops every request.
    bool checksumGood;
  } rows[] = {
      {"the second instrument's address silent", [](SimOptions& o) { o.silent = {5}; }, true, false,
       true},
      {"the first instrument's address silent", [](SimOptions& o) { o.silent = {3}; }, false, true,
       true},
      {"every reply with a bad checksum", [](SimOptions& o) { o.badChecksumRate = 1.0; }, true,
       true, false},
      {"every request dropped", [](SimOptions& o) { o.dropRate = 1.0; }, false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SimOptions o;
    o.model = sim::Model::Qz46;
    o.addresses = {3, 5};
    row.fault(o);
    SimThread sim(o);
    ASSERT_FALSE(sim.path().empty()) << sim.err.text();
    SerialLine caller(sim.path(), {});
    // The first element spells out std::pair so that the list's type can be deduced; the second
    // then needs only braces.
    for (const auto& [address, answers] : {std::pair{3, row.answers3}, {5, row.answers5}}) {
      const auto reply = Exchange(caller, Frame(address, kRead, 11));
      ASSERT_EQ(reply.has_value(), answers) << "address " << address;
      if (reply) {
        EXPECT_EQ(Decode(*reply, address).checksumGood, row.checksumGood) << "address " << address;
      }
    }
  }
}

TEST(MultiDropTest, TheSnapshotListsEveryInstrumentsLoops) {
  // Declared before `sim`, so it is destroyed after it: the simulator's thread holds a pointer to
  // this flag until it is joined.
  std::atomic<bool> snapshot{false};
  SimOptions o;
  o.loops = 2;
  o.addresses = {1, 7};
  o.frozen = true;
  o.snapshot = &snapshot;
  SimThread sim(o);
  snapshot = true;
  // waitFor matches a prefix, so the comparison also demands that nothing follows END on its line.
  // The log is read only after this, when the loops have been printed.
  EXPECT_EQ(sim.out.waitFor("END"), "END");
  std::vector<std::string> loops;
  for (const std::string& line : sim.out.lines()) {
    // Cut before " MV" to compare only the address and the process value.
    if (line.starts_with("LOOP")) loops.push_back(line.substr(0, line.find(" MV")));
  }
  EXPECT_EQ(loops, (std::vector<std::string>{"LOOP 1 PV 250", "LOOP 2 PV 260", "LOOP 7 PV 350",
                                             "LOOP 8 PV 360"}));
}

TEST(MultiDropTest, OverlappingOrOutOfRangeAddressesAreRefused) {
  const struct {
    const char* what;
    sim::Model model;
    // Widens the range of a QZ34M only: six loops at 251 reach 251 + 5 = 256, one past the end,
    // while a QZ46 at 5 with six loops still takes address 5 alone.
    int loops;
    std::vector<std::int32_t> addresses;
    std::string message;
  } rows[] = {
      {"six loops at 1 and at 3",
       sim::Model::Qz34m,
       6,
       {1, 3},
       "addresses overlap: instrument 1 at 1 (1 to 6) and instrument 2 at 3 (3 to 8)"},
      {"a third range inside the first",
       sim::Model::Qz34m,
       2,
       {1, 7, 2},
       "addresses overlap: instrument 1 at 1 (1 to 2) and instrument 3 at 2 (2 to 3)"},
      {"one QZ46 address twice",
       sim::Model::Qz46,
       6,
       {5, 5},
       "addresses overlap: instrument 1 at 5 (5) and instrument 2 at 5 (5)"},
      {"loops past the last address",
       sim::Model::Qz34m,
       6,
       {1, 251},
       "instrument 2 at 251 (251 to 256) lies outside the addresses 0 to 255"},
      {"a negative address", sim::Model::Qz46, 1, {-1}, "instrument 1 at -1 (-1) lies outside"},
      {"no address", sim::Model::Qz46, 1, {}, "no instrument address given"},
  };
  for (const auto& row : rows) {
    SimOptions o;
    o.model = row.model;
    o.loops = row.loops;
    o.addresses = row.addresses;
    std::ostringstream out;
    std::ostringstream err;
    // Stays false, so the call below has to return by itself, on this thread, with the refusal.
    const std::atomic<bool> stop{false};
    EXPECT_EQ(RunSimulator(o, out, err, stop), 1) << row.what;
    EXPECT_NE(err.str().find(row.message), std::string::npos) << row.what << ": " << err.str();
    EXPECT_EQ(out.str(), "") << row.what << ": no line opened";
  }
  // Ranges that only touch are fine.
  SimOptions o;
  // The ranges are 7 to 12, 1 to 6 and 250 to 255: given out of order, two of them adjacent, and
  // the last ending exactly on the highest address.
  o.loops = 6;
  o.addresses = {7, 1, 250};
  SimThread sim(o);
  EXPECT_FALSE(sim.path().empty()) << sim.err.text();
}

// Blanks around a number are dropped but not those inside it, so "1 2" is refused. A minus sign
// still makes a number, which then fails the range; a plus sign does not. Twenty digits count as
// out of range, not as malformed.
TEST(MultiDropTest, AddressListsAreParsedOrRefusedWithTheReason) {
  const struct {
    std::string text;
    std::vector<std::int32_t> addresses;
    std::string error;
  } rows[] = {
      {"1", {1}, ""},
      {"1,7,9", {1, 7, 9}, ""},
      {" 3 , 5 ", {3, 5}, ""},
      {"0,255", {0, 255}, ""},
      {"", {}, R"(address 1 of "" is empty)"},
      {"1,,3", {}, R"(address 2 of "1,,3" is empty)"},
      {"1,", {}, R"(address 2 of "1," is empty)"},
      {"x", {}, R"(address 1 of "x" is not a number: "x")"},
      {"1,7.5", {}, R"(address 2 of "1,7.5" is not a number: "7.5")"},
      {"0x10", {}, "is not a number"},
      {"+1", {}, "is not a number"},
      {"1 2", {}, R"(is not a number: "1 2")"},
      {"256", {}, R"(address 1 of "256" is out of range 0 to 255: 256)"},
      {"1,-1", {}, R"(address 2 of "1,-1" is out of range 0 to 255: -1)"},
      {"99999999999999999999", {}, "is out of range 0 to 255"},
  };
  for (const auto& row : rows) {
    // Filled beforehand to show that a successful parse clears the message.
    std::string error = "left over";
    EXPECT_EQ(ParseAddressList(row.text, error), row.addresses) << row.text;
    if (row.error.empty()) {
      EXPECT_EQ(error, "") << row.text;
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << row.text << ": " << error;
    }
  }
}

}  // namespace
}  // namespace qz::lines
