// Module Devbas: the instrument link shared by both instrument drivers.
//  - frame codec: 8-byte request frames as hexadecimal text, the 10-byte reply
//    and the additive checksums in both directions;
//  - port exchange: one request through the parent device into FrameBuffer;
//  - operand parser for the command interpreters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/Dispatch.h"
#include "link/Operand.h"

namespace qz::devbas {

inline constexpr std::size_t kFrameBufferSize = 128;
inline constexpr std::int32_t kReplyLength = 10;
inline constexpr std::int32_t kReadCommand = 0x52;
inline constexpr std::int32_t kWriteCommand = 0x43;

// Hexadecimal text of fixed capacity (a request frame is 16 characters):
// built without touching the heap.
template <std::size_t N>
class HexText {
 public:
  void appendByte(std::uint32_t byte) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    chars_[size_++] = kDigits[(byte >> 4U) & 0xFU];
    chars_[size_++] = kDigits[byte & 0xFU];
  }
  // Low byte first.
  void appendWord(std::uint32_t word) {
    appendByte(word & 0xFFU);
    appendByte((word >> 8U) & 0xFFU);
  }
  template <std::size_t M>
  void append(const HexText<M>& other) {
    for (char c : other.view()) chars_[size_++] = c;
  }
  [[nodiscard]] std::string_view view() const { return {chars_.data(), size_}; }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  friend bool operator==(const HexText& a, std::string_view b) { return a.view() == b; }

 private:
  std::array<char, N> chars_{};
  std::size_t size_ = 0;
};

using CheckSumText = HexText<4>;
using FrameText = HexText<16>;

// FrameBuffer: the 128-byte exchange buffer, one per thread. Requests leave
// from index 0, the host overwrites its start with the reply. Held as a host
// value (a byte array) because it travels to the host by reference.
Value& FrameBuffer();

// The four digits of the request checksum, low byte first.
CheckSumText GetCheckSum(std::int32_t code, std::int32_t address, std::int32_t value, bool isWrite);
FrameText MakeReadFrame(std::int32_t address, std::int32_t code);
FrameText MakeWriteFrame(std::int32_t address, std::int32_t code, std::int32_t value);

// 0 when FrameBuffer indices 0..9 hold a reply whose checksum matches the
// address, -1 otherwise (also when the host left fewer than 10 bytes).
std::int32_t CheckReply(std::int32_t address);
// Signed 16-bit word at `offset`, low byte first; 0 outside the buffer.
std::int32_t ReplyWord(std::int32_t offset);
// Unsigned byte at `offset`; 0 outside the buffer.
std::int32_t ReplyByte(std::int32_t offset);

// One exchange: writes the frame text into FrameBuffer as bytes, hands it to
// the parent device and checks the reply. 0 for a good reply (now at
// FrameBuffer 0..9), -1 for any failure. Never raises.
std::int32_t SendRecvFrame(std::string_view frame, const ObjectRef& parent, std::int32_t address);
// The modem variant, which also passes the telephone number to dial.
std::int32_t SendRecvFrame(std::string_view frame, const ObjectRef& parent, std::int32_t address,
                           const std::string& phone);

}  // namespace qz::devbas
