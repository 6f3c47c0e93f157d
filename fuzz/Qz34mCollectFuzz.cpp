// Reply handling of the QZ34M driver: CheckReply and the fields of a reply on
// their own, then many acquisition cycles called by name with a channel array
// of any length and contents, against a parent whose replies, results and
// buffers come from the input.
//
// Every cycle: the result is 0; the rotation moves on by one step; frames go
// to loops 1..LoopCount in order and stop at the first reply the driver must
// refuse; the status channel is 1 exactly when a polled loop went unanswered;
// only the status channel and the channels of the loops that answered change;
// the divisors stay 1, 10, 100 or 1000; the input specs follow their channels.
#include <algorithm>
#include <cmath>
#include <memory>
#include <span>

#include "DriverFuzz.h"
#include "link/Devbas.h"
#include "qz34m/Qz34mDevObj.h"

using namespace qz;
using qz::qz34m::Qz34mDevObj;

namespace {

void CheckReplyFields(FuzzedDataProvider& in) {
  std::vector<std::uint8_t> reply = in.ConsumeBytes<std::uint8_t>(10);
  reply.resize(10, 0);
  const std::int32_t address = fuzz::AnyInt32(in, -2, 300);
  const std::size_t kept = in.ConsumeIntegralInRange<std::size_t>(0, 10);
  QZ_REQUIRE((devbas::CheckReply(std::span(reply).first(kept), address) == 0) ==
             (kept == 10 && fuzz::ReplyChecksumRight(reply.data(), address)));
  const devbas::Reply fields(reply);
  for (std::size_t k = 0; k < 12; ++k) {
    const std::int32_t w = fields.word(k);
    const std::int32_t b = fields.byte(k);
    QZ_REQUIRE(w >= -32768 && w <= 32767);
    QZ_REQUIRE(b >= 0 && b <= 255);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CheckReplyFields(in);

  const fuzz::Host host(in, false);
  const auto& parent = host.parent;
  const Value& savObj = host.savObj;
  const Value& datObj = host.datObj;
  Qz34mDevObj object;
  std::vector<Value> newDev{savObj};
  object.invoke("InitNewDev", CallKind::Method, newDev);

  const std::int32_t devNumber = fuzz::PutDevNumber(in, object, *parent);
  fuzz::PutProperty(
      object, "设置回路",
      Value(fuzz::Pick<std::int32_t>(in, {6, 1, 3, 0, -1, 7, fuzz::AnyInt32(in, -8, 40)})));
  const Value channels = fuzz::AnyChannelArray(in, qz34m::kChannelCount, 80);
  for (int k = in.ConsumeIntegralInRange<int>(0, 8); k > 0; --k) fuzz::Scribble(in, channels);

  for (int cycles = in.ConsumeIntegralInRange<int>(1, 8), c = 0; c < cycles; ++c) {
    if (c == 0 || in.ConsumeIntegralInRange<int>(0, 15) == 0) {
      QZ_REQUIRE(fuzz::Same(fuzz::CallRunTime(object, "InitDevRun", {savObj, datObj}),
                            Value(std::int32_t{0})));
      QZ_REQUIRE(object.PollIndex == 2);
      for (auto d : object.LoopDivisors) QZ_REQUIRE(d == 10);
      // Any point of the rotation, with divisors as step 5 may have left
      // them: a few cycles reach every step.
      object.PollIndex = in.ConsumeIntegralInRange<std::int32_t>(0, 13);
      for (auto& d : object.LoopDivisors) d = fuzz::Pick<std::int16_t>(in, {10, 1, 100, 1000});
    }
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) fuzz::Scribble(in, channels);

    const std::vector<Value> before = fuzz::Channels(channels);
    const auto specsBefore = object.LoopInputSpecs;
    const std::int32_t step = object.PollIndex + 1 > 13 ? 0 : object.PollIndex + 1;
    const std::size_t first = parent->exchanges.size();

    QZ_REQUIRE(fuzz::Same(fuzz::CallRunTime(object, "CollectDevDat", {Value(), channels, Value()}),
                          Value(std::int32_t{0})));
    QZ_REQUIRE(object.PollIndex == step);

    const int loops = std::clamp<int>(object.LoopCount, 0, 6);
    const std::vector<fuzz::ExchangeSeen> sent(
        parent->exchanges.begin() + static_cast<std::ptrdiff_t>(first), parent->exchanges.end());
    QZ_REQUIRE(sent.size() <= static_cast<std::size_t>(loops));
    std::size_t answered = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto& q = sent[i].request;
      QZ_REQUIRE(parent->addressOf(q[0]) == devNumber + static_cast<std::int64_t>(i));
      QZ_REQUIRE(q[2] == 0x52 && q[3] == qz34m::kParamCodes[static_cast<std::size_t>(step)]);
      if (i + 1 < sent.size()) QZ_REQUIRE(sent[i].accepted);
      if (sent[i].accepted) ++answered;
    }
    const bool good = answered == static_cast<std::size_t>(loops);

    const std::vector<Value> after = fuzz::Channels(channels);
    QZ_REQUIRE(after.size() == before.size());
    if (!after.empty())
      QZ_REQUIRE(fuzz::Same(after[0], Value(static_cast<std::int16_t>(good ? 0 : 1))));
    for (std::size_t i = 1; i < after.size(); ++i) {
      if (fuzz::Same(before[i], after[i])) continue;
      bool written = false;
      for (std::size_t loop = 1; loop <= answered; ++loop) {
        const std::size_t own = step >= 9 ? static_cast<std::size_t>(step) + 52
                                          : 6 * (static_cast<std::size_t>(step) + 1) + loop;
        written = written || i == loop || i == own;
      }
      QZ_REQUIRE(written);
      QZ_REQUIRE(after[i].kind() == ValueKind::Double && std::isfinite(*after[i].get<double>()));
    }
    for (std::size_t loop = 1; loop <= 6; ++loop) {
      QZ_REQUIRE(fuzz::IsDivisor(object.LoopDivisors[loop]));
      std::int16_t spec = specsBefore[loop];
      try {
        if (24 + loop < after.size()) spec = ToInt16(after[24 + loop]);
      } catch (const HostError&) {
      }
      QZ_REQUIRE(object.LoopInputSpecs[loop] == spec);
    }
  }
  return 0;
}
