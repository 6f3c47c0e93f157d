// Exchanges per second over a pseudo-terminal: the bench host's serial parent
// device and the link against the instrument simulator, next to a bare
// ping-pong (write 8 bytes, read 10) over the same kind of pty pair, in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "host/lines/Lines.h"
#include "link/Devbas.h"

namespace {

using namespace qz;

void BM_RawPingPong(benchmark::State& state) {
  lines::Pty pty = lines::OpenPty();
  lines::SerialLine far(pty.slavePath, {});
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::array<std::uint8_t, 8> request{};
    const std::array<std::uint8_t, 10> reply{};
    while (!stop) {
      if (far.read(request, 50) == request.size()) far.write(reply);
    }
  });
  const std::array<std::uint8_t, 8> request{};
  std::array<std::uint8_t, 10> reply{};
  for (auto _ : state) {
    pty.master->write(request);
    if (pty.master->read(reply, 300) != reply.size()) state.SkipWithError("no reply");
  }
  stop = true;
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_SerialParentAgainstSimulator(benchmark::State& state) {
  lines::Pty pty = lines::OpenPty();
  lines::SimOptions options;
  options.port = pty.slavePath;
  options.loops = 1;
  std::atomic<bool> stop{false};
  std::ostringstream out;
  std::ostringstream err;
  std::thread simulator([&] { lines::RunSimulator(options, out, err, stop); });
  const ObjectRef parent = std::make_shared<lines::SerialParent>(std::move(pty.master));
  const auto frame = devbas::MakeReadFrame(1, 11);
  // The simulator opens its end when its thread starts: wait for a first reply.
  for (int i = 0; i < 100 && devbas::SendRecvFrame(frame.view(), parent, 1) != 0; ++i) {
  }
  std::int64_t failed = 0;
  for (auto _ : state) {
    if (devbas::SendRecvFrame(frame.view(), parent, 1) != 0) ++failed;
  }
  stop = true;
  simulator.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_SerialParentAgainstSimulator)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
