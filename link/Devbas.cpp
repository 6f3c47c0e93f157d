#include "link/Devbas.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "frame/DevObj.h"
#include "frame/HostObjects.h"

namespace qz::devbas {

namespace {

// Low 16 bits of a sum taken over the full integer range: the same as the
// instrument's 32-bit sum reduced modulo 65536, without signed overflow.
std::uint32_t Low16(std::int64_t sum) {
  return static_cast<std::uint32_t>(sum) & 0xFFFFU;
}
std::uint32_t Low8(std::int64_t v) {
  return static_cast<std::uint32_t>(v) & 0xFFU;
}

ByteArray* Bytes() {
  return FrameBuffer().get<ByteArray>();
}

// The buffer as the module owns it: 128 bytes. A host that replaced the array
// during the last exchange gets a fresh one.
ByteArray& OwnBuffer(Value& fb) {
  auto* bytes = fb.get<ByteArray>();
  if (bytes == nullptr || bytes->size() != kFrameBufferSize) {
    fb = ByteArray(kFrameBufferSize, 0);
    bytes = fb.get<ByteArray>();
  }
  return *bytes;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::int32_t Exchange(std::string_view frame, const ObjectRef& parent, std::int32_t address,
                      const std::string* phone) {
  const std::size_t n = frame.size() / 2;
  if (n > kFrameBufferSize) return -1;
  Value& buffer = FrameBuffer();
  ByteArray& bytes = OwnBuffer(buffer);
  for (std::size_t k = 0; k < n; ++k) {
    const int hi = HexDigit(frame[2 * k]);
    const int lo = HexDigit(frame[2 * k + 1]);
    if (hi < 0 || lo < 0) return -1;
    bytes[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  std::int32_t hostResult = 0;
  ResumeNext([&] {
    const auto count = static_cast<std::int32_t>(n);
    hostResult = phone != nullptr ? host::ComOutInDatModem(parent, buffer, count, *phone)
                                  : host::ComOutInDat(parent, buffer, count);
  });
  if (hostResult == kReplyLength && CheckReply(address) == 0) return 0;
  return -1;
}

}  // namespace

Value& FrameBuffer() {
  // The plain pointer needs no construction guard, so the common case is a
  // single thread-local look-up (emulated thread-locals make each one a call).
  thread_local Value* cached = nullptr;
  if (cached != nullptr) return *cached;
  thread_local Value buffer{ByteArray(kFrameBufferSize, 0)};
  cached = &buffer;
  return buffer;
}

CheckSumText GetCheckSum(std::int32_t code, std::int32_t address, std::int32_t value,
                         bool isWrite) {
  std::int64_t sum = std::int64_t{code} * 256 + address;
  sum += isWrite ? kWriteCommand + std::int64_t{value} : kReadCommand;
  CheckSumText text;
  text.appendWord(Low16(sum));
  return text;
}

FrameText MakeReadFrame(std::int32_t address, std::int32_t code) {
  FrameText text;
  const std::uint32_t addressByte = Low8(std::int64_t{address} + 0x80);
  text.appendByte(addressByte);
  text.appendByte(addressByte);
  text.appendByte(kReadCommand);
  text.appendByte(Low8(code));
  text.appendWord(0);
  text.append(GetCheckSum(code, address, 0, false));
  return text;
}

FrameText MakeWriteFrame(std::int32_t address, std::int32_t code, std::int32_t value) {
  FrameText text;
  const std::uint32_t addressByte = Low8(std::int64_t{address} + 0x80);
  text.appendByte(addressByte);
  text.appendByte(addressByte);
  text.appendByte(kWriteCommand);
  text.appendByte(Low8(code));
  text.appendWord(Low16(value));
  text.append(GetCheckSum(code, address, value, true));
  return text;
}

namespace {

// Readers of one buffer: the per-thread buffer is looked up once per reply,
// not once per field (a thread-local look-up is a call on some platforms).
std::int32_t WordOf(const ByteArray* bytes, std::int32_t offset) {
  if (bytes == nullptr || offset < 0 || static_cast<std::size_t>(offset) + 1 >= bytes->size()) {
    return 0;
  }
  const auto o = static_cast<std::size_t>(offset);
  const auto word = static_cast<std::uint16_t>((*bytes)[o] | ((*bytes)[o + 1] << 8U));
  return static_cast<std::int16_t>(word);
}

std::int32_t ByteOf(const ByteArray* bytes, std::int32_t offset) {
  if (bytes == nullptr || offset < 0 || static_cast<std::size_t>(offset) >= bytes->size()) {
    return 0;
  }
  return (*bytes)[static_cast<std::size_t>(offset)];
}

}  // namespace

std::int32_t ReplyWord(std::int32_t offset) {
  return WordOf(Bytes(), offset);
}

std::int32_t ReplyByte(std::int32_t offset) {
  return ByteOf(Bytes(), offset);
}

std::int32_t CheckReply(std::int32_t address) {
  const ByteArray* bytes = Bytes();
  if (bytes == nullptr || bytes->size() < static_cast<std::size_t>(kReplyLength)) return -1;
  auto unsignedWord = [](std::int32_t w) { return w < 0 ? w + 65536 : w; };
  const std::int64_t pv = unsignedWord(WordOf(bytes, 0));
  const std::int64_t sv = unsignedWord(WordOf(bytes, 2));
  const std::int64_t param = unsignedWord(WordOf(bytes, 6));
  const std::int64_t mv = ByteOf(bytes, 4);
  const std::int64_t alarm = ByteOf(bytes, 5);
  const std::uint32_t check = static_cast<std::uint32_t>(ByteOf(bytes, 8)) |
                              (static_cast<std::uint32_t>(ByteOf(bytes, 9)) << 8U);
  const std::uint32_t sum = Low16(pv + sv + alarm * 256 + mv + param + address);
  return sum == check ? 0 : -1;
}

std::int32_t SendRecvFrame(std::string_view frame, const ObjectRef& parent, std::int32_t address) {
  return Exchange(frame, parent, address, nullptr);
}

std::int32_t SendRecvFrame(std::string_view frame, const ObjectRef& parent, std::int32_t address,
                           const std::string& phone) {
  return Exchange(frame, parent, address, &phone);
}

}  // namespace qz::devbas
