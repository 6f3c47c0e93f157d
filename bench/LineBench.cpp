// Exchanges per second over a pseudo-terminal: the bench host's serial parent
// device and the link against the instrument simulator in a process of its
// own, next to a bare ping-pong (write 8 bytes, read 10) with an echo process
// over the same kind of pty pair, in one run.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <functional>
#include <sstream>

#include "host/lines/Lines.h"
#include "link/Devbas.h"

namespace {

using namespace qz;

// The far end of the line, run by a forked child until the benchmark is over.
class FarEnd {
 public:
  explicit FarEnd(const std::function<void()>& body) : pid_(::fork()) {
    if (pid_ == 0) {
      body();
      ::_exit(0);
    }
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;
  ~FarEnd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

void BM_RawPingPong(benchmark::State& state) {
  lines::Pty pty = lines::OpenPty();
  const FarEnd echo([&] {
    lines::SerialLine far(pty.slavePath, {});
    std::array<std::uint8_t, 8> request{};
    const std::array<std::uint8_t, 10> reply{};
    for (;;) {
      if (far.read(request, 1000) == request.size()) far.write(reply);
    }
  });
  if (!echo.started()) state.SkipWithError("cannot start the echo process");
  const std::array<std::uint8_t, 8> request{};
  std::array<std::uint8_t, 10> reply{};
  // The echo process flushes its line when it opens it: wait for a first reply.
  for (int i = 0; i < 100; ++i) {
    pty.master->write(request);
    if (pty.master->read(reply, 50) == reply.size()) break;
  }
  pty.master->discardInput();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    pty.master->write(request);
    if (pty.master->read(reply, 300) != reply.size()) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

void BM_SerialParentAgainstSimulator(benchmark::State& state) {
  lines::Pty pty = lines::OpenPty();
  lines::SimOptions options;
  options.port = pty.slavePath;
  options.loops = 1;
  const FarEnd simulator([&] {
    const std::atomic<bool> never{false};
    std::ostringstream out;
    std::ostringstream err;
    lines::RunSimulator(options, out, err, never);
  });
  if (!simulator.started()) state.SkipWithError("cannot start the simulator process");
  devbas::Link link(devbas::LinkVariant::Serial);
  link.parentSlot() = std::make_shared<lines::SerialParent>(std::move(pty.master));
  link.setAddress(1);
  const auto frame = devbas::MakeReadFrame(1, 11);
  // The simulator opens its end when its process starts: wait for a first reply.
  for (int i = 0; i < 100 && !link.SendRecvFrame(frame).ok(); ++i) {
  }
  std::int64_t failed = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    if (!link.SendRecvFrame(frame).ok()) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_SerialParentAgainstSimulator)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
