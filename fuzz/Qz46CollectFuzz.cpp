// Reply handling of the qz46_phone driver: many acquisition cycles called by
// name with a channel array of any length and contents, against a modem
// parent whose replies, results and buffers come from the input.
//
// Every cycle: the result is 0; one frame at most, for the code of the
// rotation, to the device's address with its telephone number; the status
// channel is 1 exactly when the reply had to be refused, and then nothing
// else changes; a good cycle changes only channels 0 to 8 and the code's own;
// the divisor stays 1, 10, 100 or 1000; the input spec follows channel 19.
#include <cmath>
#include <memory>

#include "DriverFuzz.h"
#include "link/Devbas.h"
#include "qz46_phone/Qz46DevObj.h"

using namespace qz;
using qz::qz46::Qz46DevObj;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fuzz::Host host(in, true);
  const auto& parent = host.parent;
  Qz46DevObj object;

  const std::int32_t devNumber = fuzz::PutDevNumber(in, object, *parent);
  fuzz::PutModemSettings(in, object, *parent);
  const Value channels = fuzz::AnyChannelArray(in, qz46::kChannelCount, 40);
  for (int k = in.ConsumeIntegralInRange<int>(0, 8); k > 0; --k) fuzz::Scribble(in, channels);

  for (int cycles = in.ConsumeIntegralInRange<int>(1, 8), c = 0; c < cycles; ++c) {
    if (c == 0 || in.ConsumeIntegralInRange<int>(0, 15) == 0) {
      QZ_REQUIRE(fuzz::Same(fuzz::CallRunTime(object, "InitDevRun", {host.savObj, host.datObj}),
                            Value(std::int32_t{0})));
      QZ_REQUIRE(object.PollIndex == 10);
      QZ_REQUIRE(fuzz::IsDivisor(object.ScaleDivisor));
      // Any code of the rotation, with a divisor as code 12 may have left it:
      // a few cycles reach every code.
      object.PollIndex = in.ConsumeIntegralInRange<std::int32_t>(0, 25);
      object.ScaleDivisor = fuzz::Pick<std::int32_t>(in, {object.ScaleDivisor, 10, 1, 100, 1000});
    }
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) fuzz::Scribble(in, channels);

    const std::vector<Value> before = fuzz::Channels(channels);
    const std::int16_t specBefore = object.InputSpec;
    const std::int32_t code = object.PollIndex;
    const std::size_t first = parent->exchanges.size();

    QZ_REQUIRE(fuzz::Same(fuzz::CallRunTime(object, "CollectDevDat", {Value(), channels, Value()}),
                          Value(std::int32_t{0})));
    QZ_REQUIRE(object.PollIndex == (code + 1 > 25 ? 0 : code + 1));
    QZ_REQUIRE(fuzz::IsDivisor(object.ScaleDivisor));

    const std::size_t sent = parent->exchanges.size() - first;
    QZ_REQUIRE(sent <= 1);
    const bool good = sent == 1 && parent->exchanges.back().accepted;
    if (sent == 1) {
      const auto& q = parent->exchanges.back().request;
      QZ_REQUIRE(parent->addressOf(q[0]) == devNumber);
      QZ_REQUIRE(q[2] == 0x52 && q[3] == code);
    }

    const std::vector<Value> after = fuzz::Channels(channels);
    QZ_REQUIRE(after.size() == before.size());
    if (!after.empty())
      QZ_REQUIRE(fuzz::Same(after[0], Value(static_cast<std::int16_t>(good ? 0 : 1))));
    for (std::size_t i = 1; i < after.size(); ++i) {
      if (fuzz::Same(before[i], after[i])) continue;
      QZ_REQUIRE(good && (i <= 8 || i == static_cast<std::size_t>(code) + 8));
      QZ_REQUIRE(after[i].kind() == ValueKind::Double && std::isfinite(*after[i].get<double>()));
    }
    if (good) {
      for (std::size_t i = 4; i <= 8 && i < after.size(); ++i) {
        QZ_REQUIRE(fuzz::Same(after[i], Value(0.0)) || fuzz::Same(after[i], Value(1.0)));
      }
    }
    std::int16_t spec = specBefore;
    try {
      if (after.size() > 19) spec = ToInt16(after[19]);
    } catch (const HostError&) {
    }
    QZ_REQUIRE(object.InputSpec == spec);
  }
  return 0;
}
