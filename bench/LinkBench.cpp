// Frame build + exchange through an in-memory parent device + reply decode:
// the cost the link adds to every instrument exchange, without the line.
#include <benchmark/benchmark.h>

#include "host/sim/Instrument.h"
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
  const ObjectRef parent = std::make_shared<InstantParent>();
  double sink = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    const auto frame = devbas::MakeReadFrame(1, 11);
    if (devbas::SendRecvFrame(frame.view(), parent, 1) == 0) {
      sink += devbas::ReplyWord(0) / 10.0 + devbas::ReplyWord(6) + devbas::ReplyByte(4);
    }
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
