// Frame build + exchange through an in-memory parent device + reply decode:
// the cost the link adds to every instrument exchange, without the line.
#include <benchmark/benchmark.h>

#include "sim/Instrument.h"
#include "link/Devbas.h"

namespace {

using namespace qz;

// A parent device that answers every exchange at once with a fixed reply.
class InstantParent final : public Dispatch {
 public:
  Value invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) override {
    if (!NamesEqual(name, "ComOutInDat") || args.empty()) {
      throw HostError(ErrorKind::MemberMissing, "no such member");
    }
    auto* buffer = args[0].get<ByteArray>();
    std::copy(reply_.begin(), reply_.end(), buffer->begin());
    return Value(std::int32_t{10});
  }

 private:
  sim::Reply reply_ = sim::Instrument::MakeReply(1234, 1000, 50, 1, -100, 1);
};

void BM_ReadExchangeDecode(benchmark::State& state) {
  devbas::Link link(devbas::LinkVariant::Serial);
  link.parentSlot() = std::make_shared<InstantParent>();
  link.setAddress(1);
  double sink = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    const devbas::Exchange x = link.SendRecvFrame(devbas::MakeReadFrame(1, 11));
    if (x.ok()) sink += x.reply.word(0) / 10.0 + x.reply.word(6) + x.reply.byte(4);
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ReadExchangeDecode);

void BM_MakeWriteFrame(benchmark::State& state) {
  std::int32_t v = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    auto frame = devbas::MakeWriteFrame(1, 1, ++v);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_MakeWriteFrame);

}  // namespace

BENCHMARK_MAIN();
