#include "link/Devbas.h"

#include <algorithm>
#include <exception>

#include "frame/DevObj.h"
#include "frame/Format.h"
#include "frame/HostError.h"
#include "frame/HostObjects.h"

namespace qz::devbas {

namespace {

// Low 16 bits of a sum taken over the full integer range: the same as the
// instrument's 32-bit sum reduced modulo 65536, without signed overflow.
std::uint16_t Low16(std::int64_t sum) {
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(sum) & 0xFFFFU);
}
std::uint8_t Low8(std::int64_t v) {
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFFU);
}

RequestFrame MakeFrame(std::int32_t address, std::int32_t command, std::int32_t code,
                       std::int32_t value, bool isWrite) {
  RequestFrame f;
  const std::uint8_t addressByte = Low8(std::int64_t{address} + 0x80);
  const std::uint16_t field = isWrite ? Low16(value) : 0;
  const std::uint16_t sum = GetCheckSum(code, address, value, isWrite);
  f.bytes = {addressByte,
             addressByte,
             static_cast<std::uint8_t>(command),
             Low8(code),
             static_cast<std::uint8_t>(field & 0xFFU),
             static_cast<std::uint8_t>(field >> 8U),
             static_cast<std::uint8_t>(sum & 0xFFU),
             static_cast<std::uint8_t>(sum >> 8U)};
  return f;
}

std::uint32_t WordAt(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint32_t>(b[o]) | (static_cast<std::uint32_t>(b[o + 1]) << 8U);
}

}  // namespace

std::string RequestFrame::str() const {
  return Hex(bytes);
}

std::uint16_t GetCheckSum(std::int32_t code, std::int32_t address, std::int32_t value,
                          bool isWrite) {
  std::int64_t sum = std::int64_t{code} * 256 + address;
  sum += isWrite ? kWriteCommand + std::int64_t{value} : kReadCommand;
  return Low16(sum);
}

RequestFrame MakeReadFrame(std::int32_t address, std::int32_t code) {
  return MakeFrame(address, kReadCommand, code, 0, false);
}

RequestFrame MakeWriteFrame(std::int32_t address, std::int32_t code, std::int32_t value) {
  return MakeFrame(address, kWriteCommand, code, value, true);
}

std::int32_t CheckReply(std::span<const std::uint8_t> bytes, std::int32_t address) {
  if (bytes.size() < kReplyLength) return -1;
  // PV + SV + (alarm x 256 + MV) + parameter value, each word as its unsigned
  // 16-bit pattern, plus the address.
  const std::int64_t sum = std::int64_t{WordAt(bytes, 0)} + WordAt(bytes, 2) + WordAt(bytes, 4) +
                           WordAt(bytes, 6) + address;
  return Low16(sum) == WordAt(bytes, 8) ? 0 : -1;
}

std::optional<std::int32_t> ClaimedAddress(std::span<const std::uint8_t> bytes,
                                           std::int32_t address) {
  if (bytes.size() < kReplyLength) return std::nullopt;
  const std::int64_t claimed =
      std::int64_t{WordAt(bytes, 8)} -
      (std::int64_t{WordAt(bytes, 0)} + WordAt(bytes, 2) + WordAt(bytes, 4) + WordAt(bytes, 6));
  const auto mod = static_cast<std::int32_t>(((claimed % 65536) + 65536) % 65536);
  if (mod <= 255 && mod != (address & 0xFFFF)) return mod;
  return std::nullopt;
}

std::int32_t FrameAddress(std::span<const std::uint8_t> request) {
  // The inverse of MakeFrame's address byte.
  return request.empty() ? 0 : Low8(std::int64_t{request[0]} - 0x80);
}

Verdict JudgeExchange(std::optional<std::int32_t> hostResult, std::span<const std::uint8_t> left,
                      std::int32_t address) {
  Verdict v;
  if (!hostResult) {
    v.outcome = Outcome::NoParent;
  } else if (*hostResult != static_cast<std::int32_t>(kReplyLength)) {
    v.outcome = Outcome::HostResult;
    // What the parent says it received, as far as the buffer holds it.
    if (*hostResult > 0) {
      v.reply = left.first(std::min(left.size(), static_cast<std::size_t>(*hostResult)));
    }
  } else if (left.size() < kReplyLength) {
    v.outcome = Outcome::ShortBuffer;
    v.reply = left;
  } else {
    v.reply = left.first(kReplyLength);
    if (CheckReply(v.reply, address) == 0) {
      v.outcome = Outcome::Ok;
    } else {
      v.outcome = Outcome::BadReply;
      v.claimedAddress = ClaimedAddress(v.reply, address);
    }
  }
  return v;
}

Reply::Reply(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size() < kReplyLength ? bytes.size() : kReplyLength;
  for (std::size_t k = 0; k < n; ++k) bytes_[k] = bytes[k];
}

std::int32_t Reply::word(std::size_t offset) const {
  if (offset >= bytes_.size() - 1) return 0;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(WordAt(bytes_, offset)));
}

std::int32_t Reply::byte(std::size_t offset) const {
  return offset < bytes_.size() ? bytes_[offset] : 0;
}

Link::Link(LinkVariant variant) : variant_(variant), buffer_(ByteArray(kFrameBufferSize, 0)) {}

std::span<const std::uint8_t> Link::buffer() const {
  const auto* bytes = buffer_.get<ByteArray>();
  if (bytes == nullptr) return {};
  return {bytes->data(), bytes->size()};
}

Verdict Link::tryOnce(const RequestFrame& frame, std::int32_t& hostResult, std::string& error) {
  // The buffer as the link owns it: 128 bytes. A parent that replaced or
  // shortened it during the last exchange leaves a fresh one here.
  auto* bytes = buffer_.get<ByteArray>();
  if (bytes == nullptr || bytes->size() != kFrameBufferSize) {
    buffer_ = ByteArray(kFrameBufferSize, 0);
    bytes = buffer_.get<ByteArray>();
  }
  for (std::size_t k = 0; k < frame.bytes.size(); ++k) (*bytes)[k] = frame.bytes[k];

  // A failed call counts as a result of 0.
  hostResult = 0;
  std::optional<std::int32_t> result;
  constexpr auto kCount = static_cast<std::int32_t>(kRequestLength);
  if (!parent_) {
    if (trace_.sink != nullptr) error = "no parent device";
  } else {
    try {
      result = variant_ == LinkVariant::Modem
                   ? host::ComOutInDatModem(parent_, buffer_, kCount, phone_)
                   : host::ComOutInDat(parent_, buffer_, kCount);
      hostResult = *result;
    } catch (const std::exception& e) {
      if (trace_.sink != nullptr) error = e.what();
    } catch (...) {
      if (trace_.sink != nullptr) error = "unknown failure";
    }
  }
  return JudgeExchange(result, buffer(), address_);
}

void Link::report(const RequestFrame& frame, int tryNumber, const Verdict& verdict,
                  std::int32_t hostResult, std::string_view error, std::int64_t startUs,
                  std::int64_t durationUs) const {
  ExchangeEvent e;
  e.timeMs = trace_.clock->wallMs() - (trace_.clock->monotonicUs() - startUs) / 1000;
  e.device = trace_.device;
  e.address = address_;
  e.tryNumber = tryNumber;
  e.request = frame.bytes;
  e.reply = verdict.reply;
  e.claimedAddress = verdict.claimedAddress;
  e.outcome = verdict.outcome;
  e.hostResult = hostResult;
  e.error = error;
  e.durationUs = durationUs;
  trace_.sink->exchange(e);
}

Exchange Link::SendRecvFrame(const RequestFrame& frame, int tries) {
  Exchange x;
  const int attempts = tries < 1 ? 1 : tries;
  std::string error;
  while (x.tries < attempts) {
    ++x.tries;
    // Each try reports its own failure, never the one before it.
    error.clear();
    const std::int64_t startUs = trace_.clock->monotonicUs();
    const Verdict verdict = tryOnce(frame, x.hostResult, error);
    x.outcome = verdict.outcome;
    const std::int64_t durationUs = trace_.clock->monotonicUs() - startUs;
    stats_.record(x.outcome, x.tries > 1, startUs, durationUs);
    if (trace_.sink != nullptr) [[unlikely]] {
      report(frame, x.tries, verdict, x.hostResult, error, startUs, durationUs);
    }
    if (x.ok()) {
      x.reply = Reply(buffer());
      break;
    }
  }
  return x;
}

}  // namespace qz::devbas
