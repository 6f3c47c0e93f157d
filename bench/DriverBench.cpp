// The drivers' own cost, without any line: an acquisition cycle of six loops
// and READ/WRITE commands against a parent device that answers at once.
// Heap allocations are counted by replacing operator new in this program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "frame/TraceFile.h"
#include "sim/Instrument.h"
#include "qz34m/Qz34mDevObj.h"
#include "qz46_phone/Qz46DevObj.h"

// The replaced operator new and delete below pair malloc with free; the
// compiler cannot see that through inlined callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}

namespace {

using namespace qz;

// A parent device that answers every read at once with a valid reply for the
// address asked (checksums are seeded with it).
class InstantParent final : public Dispatch {
 public:
  InstantParent() {
    for (std::int32_t a = 0; a < 256; ++a) {
      replies_[static_cast<std::size_t>(a)] = sim::Instrument::MakeReply(
          1234, 1000, 50, 0, static_cast<std::int16_t>(a == 1 ? 30 : 2), a);
    }
  }
  Value invoke(std::string_view /*name*/, CallKind /*kind*/, std::span<Value> args) override {
    auto* buffer = args[0].get<ByteArray>();
    const auto address = static_cast<std::size_t>(((*buffer)[0] + 0x80U) & 0xFFU);
    const auto& reply = replies_[address];
    std::copy(reply.begin(), reply.end(), buffer->begin());
    return Value(std::int32_t{10});
  }

 private:
  std::array<sim::Reply, 256> replies_{};
};

struct Host {
  std::shared_ptr<DevObj> device;
  std::vector<Value> runArgs;
  Value dat;
};

// A device after run start, its parent found on SavObj.
class SavWithParent final : public Dispatch {
 public:
  explicit SavWithParent(ObjectRef parent) : parent_(std::move(parent)) {}
  Value invoke(std::string_view /*name*/, CallKind /*kind*/, std::span<Value> /*args*/) override {
    return Value(parent_);
  }

 private:
  ObjectRef parent_;
};

Host Started(std::shared_ptr<DevObj> device, std::size_t channels) {
  Host h{std::move(device), {}, MakeArray(channels)};
  const ObjectRef parent = std::make_shared<InstantParent>();
  std::vector<Value> loops{Value(std::int32_t{6})};
  if (FindMember(h.device->identity(), "设置回路") != nullptr) {
    h.device->invoke("设置回路", CallKind::PropertyPut, loops);
  }
  std::vector<Value> one{Value(std::int32_t{1})};
  h.device->invoke("DevNumber", CallKind::PropertyPut, one);
  std::vector<Value> run{Value(ObjectRef(std::make_shared<SavWithParent>(parent))), Value()};
  h.device->invoke("InitDevRun", CallKind::Method, run);
  return h;
}

// A clock that costs nothing: shows what the statistics' two clock readings
// per exchange cost next to everything else.
class FrozenClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t wallMs() const override { return 0; }
  [[nodiscard]] std::int64_t monotonicUs() const override { return 0; }
};

// A trace that looks at every event and keeps nothing.
class DiscardingSink final : public TraceSink {
 public:
  void exchange(const ExchangeEvent& e) override { benchmark::DoNotOptimize(e.reply.size()); }
  void stepFailed(const StepEvent& e) override { benchmark::DoNotOptimize(e.step.size()); }
  std::size_t seen = 0;
};

enum TraceMode : std::int64_t { kNoTrace, kFrozenClock, kDiscardingSink, kFileSink };

void BM_Qz34mCollectSixLoops(benchmark::State& state) {
  Host h = Started(qz34m::MakeDevObj(), qz34m::kChannelCount);
  auto& device = dynamic_cast<qz34m::Qz34mDevObj&>(*h.device);
  const FrozenClock frozen;
  DiscardingSink sink;
  std::unique_ptr<DeviceTrace> file;
  switch (state.range(0)) {
    case kFileSink: {
      // The trace file the DLLs write, in the system's temporary folder,
      // rotated at 4 MB as by default.
      const std::string path =
          (std::filesystem::temp_directory_path() / "qz-driver-bench-trace.log").string();
      file = std::make_unique<DeviceTrace>(
          device, std::make_shared<TraceFile>(MakeStdioTraceOutput(path), 4096U * 1024U), "QZ34M",
          "bench");
      state.SetLabel("the trace file attached (" + path + ")");
      break;
    }
    case kFrozenClock:
      device.Link.trace().clock = &frozen;
      state.SetLabel("statistics on a clock that costs nothing");
      break;
    case kDiscardingSink:
      device.setTrace(&sink, "bench");
      state.SetLabel("a trace sink attached that discards every event");
      break;
    default:
      state.SetLabel("no trace (as shipped)");
      break;
  }
  std::vector<Value> args{Value(), h.dat, Value()};
  for (int i = 0; i < 28; ++i)
    h.device->invoke("CollectDevDat", CallKind::Method, args);  // steady state
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(h.device->invoke("CollectDevDat", CallKind::Method, args));
  }
  const auto cycles = static_cast<double>(state.iterations());
  state.counters["allocs_per_cycle"] = static_cast<double>(g_allocations.load() - before) / cycles;
  state.counters["per_loop"] =
      benchmark::Counter(cycles * 6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  file.reset();
  device.setTrace(nullptr, {});
}
BENCHMARK(BM_Qz34mCollectSixLoops)
    ->Arg(kNoTrace)
    ->Arg(kFrozenClock)
    ->Arg(kDiscardingSink)
    ->Arg(kFileSink);

void BM_Qz46Collect(benchmark::State& state) {
  Host h = Started(qz46::MakeDevObj(), qz46::kChannelCount);
  std::vector<Value> args{Value(), h.dat, Value()};
  for (int i = 0; i < 52; ++i) h.device->invoke("CollectDevDat", CallKind::Method, args);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(h.device->invoke("CollectDevDat", CallKind::Method, args));
  }
  state.counters["allocs_per_cycle"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Qz46Collect);

// Commands: parse, frame, exchange and decode (READ stores into a data
// object that takes any name).
class Sink final : public Dispatch {
 public:
  Value invoke(std::string_view /*name*/, CallKind /*kind*/, std::span<Value> /*args*/) override {
    return Value(std::int32_t{0});
  }
};

void Command(benchmark::State& state, const char* text) {
  Host h = Started(qz34m::MakeDevObj(), qz34m::kChannelCount);
  std::vector<Value> args{Value(ObjectRef(std::make_shared<Sink>())), Value(text)};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    benchmark::DoNotOptimize(h.device->invoke("RunDevCommand", CallKind::Method, args));
  }
}
void BM_Qz34mRead(benchmark::State& state) {
  Command(state, "READ(103,PV1,SV1,MV1,SN1)");
}
void BM_Qz34mWrite(benchmark::State& state) {
  Command(state, "WRITE(101,25.5)");
}
BENCHMARK(BM_Qz34mRead);
BENCHMARK(BM_Qz34mWrite);

}  // namespace

BENCHMARK_MAIN();
