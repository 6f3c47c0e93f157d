// The gateway's polling side at scale: L lines of 8 QZ34M instruments each,
// every line served by a simulator process of its own (qzhost sim) over a
// pseudo-terminal, polled by the gateway's line threads as fast as they go
// (no interval), with the broker replaced by a counter. Next to it, the same
// simulators driven by bare request/reply loops, one thread per line: the
// wire and the simulator alone. Aggregate exchanges per second of both.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

#include "host/gateway/Gateway.h"
#include "link/Devbas.h"

#ifndef QZHOST_PATH
#error "QZHOST_PATH names the qzhost program"
#endif

namespace {

using namespace qz;
using namespace std::chrono_literals;

constexpr int kInstruments = 8;
constexpr auto kRun = 2s;

// `qzhost sim` with 8 one-loop QZ34Ms at addresses 1..8 on a new pty.
class SimProcess {
 public:
  SimProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(QZHOST_PATH, QZHOST_PATH, "sim", "--pty", "--device", "qz34m", "--loops", "1",
              "--address", "1,2,3,4,5,6,7,8", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    std::array<char, 256> line{};
    if (in != nullptr && std::fgets(line.data(), line.size(), in) != nullptr) {
      std::string text(line.data());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.rfind("PTY ", 0) == 0) path_ = text.substr(4);
    }
    if (in != nullptr) std::fclose(in);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

class CountingOutbox final : public gateway::Outbox {
 public:
  void data(const std::string& /*topic*/, std::string /*payload*/) override { ++records; }
  void state(const std::string& /*topic*/, std::string /*payload*/) override {}
  void transient(const std::string& /*topic*/, std::string /*payload*/) override {}
  std::atomic<std::uint64_t> records{0};
};

void BM_GatewayLines(benchmark::State& state) {
  const auto lineCount = static_cast<std::size_t>(state.range(0));
  const auto instruments = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (std::size_t i = 0; i < lineCount; ++i) sims.push_back(std::make_unique<SimProcess>());
  for (const auto& s : sims) {
    if (s->path().empty()) state.SkipWithError("cannot start a simulator");
  }
  CountingOutbox out;
  std::ostringstream logText;
  gateway::Log log(logText);
  double rate = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    std::vector<std::unique_ptr<gateway::LineWorker>> workers;
    for (std::size_t i = 0; i < lineCount; ++i) {
      gateway::LineSpec spec;
      spec.name = "line" + std::to_string(i);
      spec.kind = gateway::LineKind::Serial;
      spec.path = sims[i]->path();
      for (int a = 1; a <= instruments; ++a) {
        gateway::DeviceSpec d;
        d.name = spec.name + "-" + std::to_string(a);
        d.config.address = a;
        d.config.loops = 1;
        d.intervalMs = 0;
        spec.devices.push_back(d);
      }
      workers.push_back(std::make_unique<gateway::LineWorker>(spec, "bench", 3600, out, log));
    }
    for (auto& w : workers) w->start();
    std::this_thread::sleep_for(500ms);  // lines open, first replies
    const std::uint64_t before = out.records;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const std::uint64_t done = out.records - before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& w : workers) w->stop();
    rate = static_cast<double>(done) / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["exchanges_per_s"] = rate;
  state.counters["per_line"] = rate / static_cast<double>(lineCount);
}
// Arguments: lines, instruments polled per line.
BENCHMARK(BM_GatewayLines)
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({2, 8})
    ->Args({4, 8})
    ->Args({8, 8})
    ->Iterations(1)
    ->UseManualTime();

void BM_RawLines(benchmark::State& state) {
  const auto lineCount = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (std::size_t i = 0; i < lineCount; ++i) sims.push_back(std::make_unique<SimProcess>());
  double rate = 0;
  std::atomic<std::uint64_t> failed{0};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < lineCount; ++i) {
      threads.emplace_back([&, i] {
        lines::SerialLine line(sims[i]->path(), {});
        std::array<std::uint8_t, 10> reply{};
        for (int a = 1; !stop; a = a % kInstruments + 1) {
          const auto frame = devbas::MakeReadFrame(a, 11);
          line.discardInput();
          line.write(frame.bytes);
          if (line.read(reply, 300) == reply.size()) {
            ++done;
          } else {
            ++failed;
          }
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate = static_cast<double>(done) / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["exchanges_per_s"] = rate;
  state.counters["per_line"] = rate / static_cast<double>(lineCount);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_RawLines)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
