// Module Devbas: the instrument link shared by both instrument drivers.
//  - frame codec: 8-byte request frames, the 10-byte reply and the additive
//    checksums in both directions;
//  - the link context of one device (`Link`): its parent device, the address
//    it speaks to, the telephone number of the modem variant and its own
//    exchange buffer; one exchange hands the buffer to the parent and gives
//    the checked reply back as a value;
//  - the operand parser of the command interpreters (link/Operand.h).
//
// Nothing here is shared between devices: every exchange goes through the
// link of the device that makes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "frame/Dispatch.h"
#include "frame/Stats.h"
#include "frame/Trace.h"
#include "link/Operand.h"

namespace qz::devbas {

inline constexpr std::size_t kFrameBufferSize = 128;
inline constexpr std::size_t kRequestLength = 8;
inline constexpr std::size_t kReplyLength = 10;
inline constexpr std::int32_t kReadCommand = 0x52;
inline constexpr std::int32_t kWriteCommand = 0x43;

// One request as it goes on the wire.
struct RequestFrame {
  std::array<std::uint8_t, kRequestLength> bytes{};

  // Upper-case hexadecimal text without separators ("8181520B00005 30B"
  // without the blank): for display and for tests that state frames as text.
  [[nodiscard]] std::string str() const;
  friend bool operator==(const RequestFrame&, const RequestFrame&) = default;
};

// Bus addresses: each of 0..255 has an address byte of its own (the address
// plus 0x80, modulo 256); an address beyond them reaches the line as one of
// them. Every list or setting of instrument addresses is held to these.
inline constexpr std::int32_t kLowestBusAddress = 0;
inline constexpr std::int32_t kHighestBusAddress = 255;

// The request checksum: code x 256 + command + address (+ value for a
// write), modulo 65536. The value counts only in a write.
[[nodiscard]] std::uint16_t GetCheckSum(std::int32_t code, std::int32_t address, std::int32_t value,
                                        bool isWrite);
[[nodiscard]] RequestFrame MakeReadFrame(std::int32_t address, std::int32_t code);
[[nodiscard]] RequestFrame MakeWriteFrame(std::int32_t address, std::int32_t code,
                                          std::int32_t value);

// 0 when `bytes` start with a reply whose checksum matches the address, -1
// otherwise (also when there are fewer than 10 bytes).
[[nodiscard]] std::int32_t CheckReply(std::span<const std::uint8_t> bytes, std::int32_t address);
// A reply refused by CheckReply carries no address, but its checksum names
// the one it was made for: that bus address (0..255) when it is not
// `address`, else nothing. Nothing for fewer than ten bytes.
[[nodiscard]] std::optional<std::int32_t> ClaimedAddress(std::span<const std::uint8_t> bytes,
                                                         std::int32_t address);

// The ten bytes of a reply, as a value the caller reads after the exchange.
class Reply {
 public:
  Reply() = default;
  // The first ten of `bytes` (missing ones read as 0).
  explicit Reply(std::span<const std::uint8_t> bytes);

  // Signed 16-bit word at `offset`, low byte first; 0 outside the reply.
  [[nodiscard]] std::int32_t word(std::size_t offset) const;
  // Unsigned byte at `offset`; 0 outside the reply.
  [[nodiscard]] std::int32_t byte(std::size_t offset) const;
  [[nodiscard]] const std::array<std::uint8_t, kReplyLength>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kReplyLength> bytes_{};
};

// How one exchange ended (frame/Trace.h).
using Outcome = ExchangeOutcome;

// The address a request frame is for: MakeReadFrame and MakeWriteFrame put
// it, plus 0x80, in the first byte, so every bus address (0..255) has its
// own. 0 for no bytes.
[[nodiscard]] std::int32_t FrameAddress(std::span<const std::uint8_t> request);

// How one try ended, judged from what the parent gave back.
struct Verdict {
  Outcome outcome = Outcome::NoParent;
  // What the parent left as the reply, also when it was refused: ten bytes
  // for ok and bad-reply, what there is for short-buffer, as many as the
  // parent's result says (as far as the buffer holds them) for host-result;
  // empty for no-parent. It views `left` as given to JudgeExchange.
  std::span<const std::uint8_t> reply;
  // bad-reply: a bus address (0..255) other than the one asked whose
  // checksum the reply carries (ClaimedAddress).
  std::optional<std::int32_t> claimedAddress;
};

// The rule of an exchange, the link's and that of whoever watches a parent
// device from outside: `hostResult` is the parent's result, nothing when the
// call failed (no parent, the parent raised, a result that is no number);
// `left` the buffer as the parent left it (empty when it is no byte array);
// `address` the instrument address the reply must match. No parent: no-parent;
// a result other than 10: host-result; fewer than ten bytes left:
// short-buffer; then ok when the checksum matches `address`, else bad-reply.
[[nodiscard]] Verdict JudgeExchange(std::optional<std::int32_t> hostResult,
                                    std::span<const std::uint8_t> left, std::int32_t address);

// The serial variant calls the parent's ComOutInDat, the modem variant
// ComOutInDatModem with the telephone number.
enum class LinkVariant : std::uint8_t { Serial, Modem };

// The result of SendRecvFrame: the reply when `ok()`, and how the last try ended.
struct Exchange {
  Outcome outcome = Outcome::NoParent;
  std::int32_t hostResult = 0;  // the parent's result of the last try (0 when it failed)
  int tries = 0;                // attempts made
  Reply reply;                  // meaningful only when ok()

  [[nodiscard]] bool ok() const { return outcome == Outcome::Ok; }
};

// The link context of one device.
class Link {
 public:
  explicit Link(LinkVariant variant);

  [[nodiscard]] LinkVariant variant() const { return variant_; }

  // The parent device through which every frame is exchanged; the device
  // looks it up at run start.
  [[nodiscard]] const ObjectRef& parent() const { return parent_; }
  [[nodiscard]] ObjectRef& parentSlot() { return parent_; }

  // The instrument address the next replies are checked against (QZ34M sets
  // the loop's address before each of its exchanges).
  [[nodiscard]] std::int32_t address() const { return address_; }
  void setAddress(std::int32_t address) { address_ = address; }

  // The telephone number the modem variant passes to the parent.
  [[nodiscard]] const std::string& phone() const { return phone_; }
  void setPhone(std::string phone) { phone_ = std::move(phone); }

  // One exchange of `frame`, tried up to `tries` times (at least once) until a
  // reply arrives whose checksum matches address(). The buffer goes to the
  // parent by reference: the request in its first bytes, the rest as the
  // last exchange left it. A parent may replace or shorten it; the next
  // exchange starts from a fresh 128-byte buffer then. Never raises.
  Exchange SendRecvFrame(const RequestFrame& frame, int tries = 1);

  // The exchange buffer as the parent left it (empty when it is no byte array).
  [[nodiscard]] std::span<const std::uint8_t> buffer() const;
  // The buffer as a host value, as it travels to the parent.
  [[nodiscard]] Value& bufferValue() { return buffer_; }

  // Every try is counted here, whether or not a trace is attached.
  [[nodiscard]] const LinkStats& stats() const { return stats_; }

  // Where each try and each skipped step is reported: the sink (none by
  // default), the device's label, the clocks of durations and event times.
  [[nodiscard]] TraceTarget& trace() { return trace_; }
  [[nodiscard]] const TraceTarget& trace() const { return trace_; }

 private:
  Verdict tryOnce(const RequestFrame& frame, std::int32_t& hostResult, std::string& error);
  void report(const RequestFrame& frame, int tryNumber, const Verdict& verdict,
              std::int32_t hostResult, std::string_view error, std::int64_t startUs,
              std::int64_t durationUs) const;

  LinkVariant variant_;
  ObjectRef parent_;
  std::int32_t address_ = 0;
  std::string phone_;
  Value buffer_;
  LinkStats stats_;
  TraceTarget trace_;
};

}  // namespace qz::devbas
