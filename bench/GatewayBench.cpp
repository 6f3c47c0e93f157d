// The gateway's polling side at plant scale: L lines of 8 QZ34M instruments
// each (six loops, as the gateway polls them by default, or one), every line served by a simulator
// process of its own (qzhost sim) over a pseudo-terminal, polled as fast as the lines go (no
// interval). In one run and on the same simulators, in interleaved rounds:
//  - raw: bare request/reply loops, one thread per line, cycling over the
//    loops' addresses: the wire and the simulators alone;
//  - counted: the gateway's line threads driving the drivers through their
//    member tables, each cycle's JSON record built and handed to an outbox
//    that only counts it;
//  - published: the same, the records published with QoS 1 to a mosquitto
//    broker the benchmark starts on 127.0.0.1 (skipped when there is none).
// Reported: aggregate exchanges per second of each and the gateway's share
// of raw; this process's CPU time per exchange with and without publishing
// (the broker's own CPU apart), the stop of the line threads and the
// publishing of what the client still held when a phase ended counted in the
// phase; the resident memory the gateway adds per device. Apart: the resident
// memory over 100,000 command messages that each bring new names.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "host/gateway/Gateway.h"
#include "host/gateway/formats/json/JsonFormat.h"
#include "host/gateway/formats/sparkplug/Sparkplug.h"
#include "host/gateway/poll/Publisher.h"
#include "host/gateway/store/Store.h"
#include "host/gateway/window/HttpServer.h"
#include "link/Devbas.h"

#ifndef QZHOST_PATH
#error "QZHOST_PATH names the qzhost program"
#endif

namespace {

using namespace qz;
using namespace std::chrono_literals;

constexpr auto kPhase = 3s;
constexpr int kRounds = 5;
constexpr const char* kBroker = "/usr/sbin/mosquitto";

// A child process started with `argv`; its first line of standard output is
// kept (its first `lines` lines, when more are asked for). Interrupted and
// reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool readFirstLine, std::size_t lines = 1) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (!readFirstLine) {
        // The broker's log stays out of the benchmark's report.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (!readFirstLine) {
      ::close(out[0]);
      return;
    }
    FILE* in = ::fdopen(out[0], "r");
    std::array<char, 256> line{};
    while (in != nullptr && lines_.size() < lines &&
           std::fgets(line.data(), line.size(), in) != nullptr) {
      std::string text = line.data();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      lines_.push_back(std::move(text));
    }
    if (!lines_.empty()) first_ = lines_.front();
    if (in != nullptr) std::fclose(in);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] const std::string& firstLine() const { return first_; }
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string first_;
  std::vector<std::string> lines_;
};

// The address of instrument `i` (from 0) of a line: each QZ34M takes one
// address per loop, the first instrument's first loop at 1.
int AddressOf(int i, int loops) {
  return 1 + i * loops;
}

// `qzhost sim` with `instruments` QZ34Ms of `loops` loops on a new pty;
// with `paced`, replies come at the pace of a 9600 baud wire and a 2 ms
// turnaround.
std::unique_ptr<Child> StartSimulator(int instruments, int loops, bool paced = false) {
  std::string addresses;
  for (int i = 0; i < instruments; ++i) {
    addresses += (i > 0 ? "," : "") + std::to_string(AddressOf(i, loops));
  }
  std::vector<std::string> argv{
      QZHOST_PATH,           "sim",       "--pty",  "--device", "qz34m", "--loops",
      std::to_string(loops), "--address", addresses};
  if (paced) argv.insert(argv.end(), {"--pace", "--baud", "9600", "--turnaround", "2"});
  auto sim = std::make_unique<Child>(argv, true);
  return sim->firstLine().rfind("PTY ", 0) == 0 ? std::move(sim) : nullptr;
}

// A simulator process per line; none (and the benchmark told why) when one
// does not start.
std::optional<std::vector<std::unique_ptr<Child>>> StartLines(benchmark::State& state,
                                                              std::size_t lineCount,
                                                              int instruments, int loops,
                                                              bool paced = false) {
  std::vector<std::unique_ptr<Child>> sims;
  for (std::size_t i = 0; i < lineCount; ++i) {
    sims.push_back(StartSimulator(instruments, loops, paced));
    if (!sims.back()) {
      state.SkipWithError("cannot start a simulator");
      return std::nullopt;
    }
  }
  return sims;
}

std::string PtyPath(const Child& sim) {
  return sim.firstLine().substr(4);
}

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// A mosquitto broker on 127.0.0.1, anonymous, no persistence.
class Broker {
 public:
  Broker() {
    if (!std::filesystem::exists(kBroker)) return;
    port_ = FreePort();
    conf_ = std::filesystem::temp_directory_path() /
            ("qz-bench-broker-" + std::to_string(::getpid()) + ".conf");
    std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                         << "max_queued_messages 100000\n";
    process_ =
        std::make_unique<Child>(std::vector<std::string>{kBroker, "-c", conf_.string()}, false);
    std::this_thread::sleep_for(300ms);
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker() {
    process_.reset();
    if (!conf_.empty()) std::filesystem::remove(conf_);
  }
  [[nodiscard]] bool running() const { return process_ != nullptr && process_->pid() > 0; }
  [[nodiscard]] int port() const { return port_; }
  // The broker's CPU time so far, in seconds.
  [[nodiscard]] double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(process_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  int port_ = 0;
  std::filesystem::path conf_;
  std::unique_ptr<Child> process_;
};

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time, in seconds, of this process's thread named `name` (the
// broker client's network thread is "qz-mqtt"); 0 when there is none.
double ThreadCpuSeconds(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    schedstat >> ns;  // time on a CPU, in ns
    return ns * 1e-9;
  }
  return 0;
}

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0;
  double resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Counts records and the cycles among them that failed, so that the rates
// compare good exchanges (a good cycle makes one exchange per loop).
class CountingOutbox final : public gateway::Outbox {
 public:
  void data(const std::string& /*topic*/, std::string payload) override {
    ++records;
    if (payload.find("\"status\":0") == std::string::npos) ++failed;
  }
  void state(const std::string& /*topic*/, std::string /*payload*/) override {}
  void transient(const std::string& /*topic*/, std::string /*payload*/) override {}
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> failed{0};
};

// Counts the records on their way to the broker client.
class ForwardingOutbox final : public gateway::Outbox {
 public:
  explicit ForwardingOutbox(gateway::Outbox& to) : to_(to) {}
  void data(const std::string& topic, std::string payload) override {
    ++records;
    to_.data(topic, std::move(payload));
  }
  void state(const std::string& topic, std::string payload) override {
    to_.state(topic, std::move(payload));
  }
  void transient(const std::string& topic, std::string payload) override {
    to_.transient(topic, std::move(payload));
  }
  std::atomic<std::uint64_t> records{0};

 private:
  gateway::Outbox& to_;
};

// One timed phase: what it did, how long, and this process's CPU in it.
struct Phase {
  double exchanges = 0;
  double failed = 0;
  double seconds = 0;
  double cpu = 0;
  [[nodiscard]] double rate() const { return exchanges / seconds; }
  [[nodiscard]] double cpuPerExchange() const { return cpu / exchanges; }
};

// Runs `measure` for kPhase after a short warm-up, timing it and taking
// this process's CPU time around it. `count` returns {exchanges, failed}.
template <typename Count>
Phase Timed(Count count) {
  std::this_thread::sleep_for(300ms);  // lines open, first replies
  const auto [e0, f0] = count();
  const double cpu0 = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kPhase);
  const auto [e1, f1] = count();
  Phase p;
  p.cpu = ProcessCpuSeconds() - cpu0;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p.exchanges = static_cast<double>(e1 - e0);
  p.failed = static_cast<double>(f1 - f0);
  return p;
}

// Exchanges counted one per loop address answered.
Phase RawPhase(const std::vector<std::unique_ptr<Child>>& sims, int addresses) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> threads;
  for (const auto& sim : sims) {
    threads.emplace_back([&, path = PtyPath(*sim)] {
      lines::SerialLine line(path, {});
      std::array<std::uint8_t, 10> reply{};
      for (int a = 1; !stop; a = a % addresses + 1) {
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
  const Phase p = Timed([&] { return std::pair<std::uint64_t, std::uint64_t>(done, failed); });
  stop = true;
  for (auto& t : threads) t.join();
  return p;
}

std::vector<std::unique_ptr<gateway::LineWorker>> Workers(
    const std::vector<std::string>& ptys, int instruments, int loops, gateway::Outbox& out,
    gateway::Publisher& json, gateway::Log& log, std::int64_t intervalMs = 0) {
  std::vector<std::unique_ptr<gateway::LineWorker>> workers;
  for (std::size_t l = 0; l < ptys.size(); ++l) {
    gateway::LineSpec spec;
    spec.name = "line" + std::to_string(l);
    spec.kind = gateway::LineKind::Serial;
    spec.path = ptys[l];
    for (int i = 0; i < instruments; ++i) {
      gateway::DeviceSpec d;
      d.name = spec.name + "-" + std::to_string(i + 1);
      d.config.address = AddressOf(i, loops);
      d.config.loops = loops;
      d.intervalMs = intervalMs;
      spec.devices.push_back(d);
    }
    workers.push_back(std::make_unique<gateway::LineWorker>(spec, "bench", 3600, out, json, log));
  }
  return workers;
}

std::vector<std::unique_ptr<gateway::LineWorker>> Workers(
    const std::vector<std::unique_ptr<Child>>& sims, int instruments, int loops,
    gateway::Outbox& out, gateway::Publisher& json, gateway::Log& log,
    std::int64_t intervalMs = 0) {
  std::vector<std::string> ptys;
  for (const auto& sim : sims) ptys.push_back(PtyPath(*sim));
  return Workers(ptys, instruments, loops, out, json, log, intervalMs);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The memory the gateway adds per device: L lines of 8 six-loop QZ34Ms,
// polled for two seconds, resident set and heap in use before the line
// threads start and while they run. Runs first, in a process where no line
// thread has run yet (freed stacks and heap would otherwise be reused).
void BM_MemoryPerDevice(benchmark::State& state) {
  const auto lineCount = static_cast<std::size_t>(state.range(0));
  constexpr int kInstrumentsPerLine = 8;
  constexpr int kLoops = 6;
  auto started = StartLines(state, lineCount, kInstrumentsPerLine, kLoops);
  if (!started) return;
  std::vector<std::unique_ptr<Child>> sims = std::move(*started);
  const double devices = static_cast<double>(lineCount) * kInstrumentsPerLine;
  std::ostringstream logText;
  gateway::Log log(logText);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    CountingOutbox out;
    const double rss0 = ResidentBytes();
    const auto heap0 = static_cast<double>(::mallinfo2().uordblks);
    gateway::JsonFormat json("bench", out);
    auto workers = Workers(sims, kInstrumentsPerLine, kLoops, out, json, log);
    for (auto& w : workers) w->start();
    std::this_thread::sleep_for(2s);
    state.counters["rss_kib_per_device"] = (ResidentBytes() - rss0) / devices / 1024;
    state.counters["heap_kib_per_device"] =
        (static_cast<double>(::mallinfo2().uordblks) - heap0) / devices / 1024;
    state.counters["records"] = static_cast<double>(out.records);
    for (auto& w : workers) w->stop();
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_MemoryPerDevice)
    ->ArgName("lines")
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_Plant(benchmark::State& state) {
  const auto lineCount = static_cast<std::size_t>(state.range(0));
  const auto instruments = static_cast<int>(state.range(1));
  const auto loops = static_cast<int>(state.range(2));
  auto started = StartLines(state, lineCount, instruments, loops);
  if (!started) return;
  std::vector<std::unique_ptr<Child>> sims = std::move(*started);
  Broker broker;
  std::ostringstream logText;
  gateway::Log log(logText);
  const auto perCycle = static_cast<std::uint64_t>(loops);

  std::vector<double> raw, counted, published, cpuRaw, cpuCounted, cpuPublished, brokerCpu,
      networkCpu;
  double failed = 0;
  double backlog = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    for (int round = 0; round < kRounds; ++round) {
      const Phase r = RawPhase(sims, instruments * loops);
      raw.push_back(r.rate());
      cpuRaw.push_back(r.cpuPerExchange());
      failed += r.failed;

      {
        CountingOutbox out;
        gateway::JsonFormat json("bench", out);
        auto workers = Workers(sims, instruments, loops, out, json, log);
        for (auto& w : workers) w->start();
        Phase c = Timed([&] {
          // A good cycle is one exchange per loop.
          return std::pair<std::uint64_t, std::uint64_t>(out.records * perCycle,
                                                         out.failed * perCycle);
        });
        const double stop0 = ProcessCpuSeconds();
        for (auto& w : workers) w->stop();
        c.cpu += ProcessCpuSeconds() - stop0;
        counted.push_back((c.exchanges - c.failed) / c.seconds);
        cpuCounted.push_back(c.cpuPerExchange());
        failed += c.failed;
      }

      if (broker.running()) {
        gateway::BrokerSpec spec;
        spec.port = broker.port();
        spec.clientId = "qz-bench";
        spec.topicPrefix = "bench";
        spec.queueLimit = 1000000;
        gateway::MqttClient client(spec, std::nullopt, log);
        client.start();
        for (int i = 0; i < 100 && !client.counters().connected; ++i) {
          std::this_thread::sleep_for(20ms);
        }
        ForwardingOutbox out(client);
        gateway::JsonFormat json("bench", out);
        auto workers = Workers(sims, instruments, loops, out, json, log);
        for (auto& w : workers) w->start();
        const double broker0 = broker.cpuSeconds();
        const double network0 = ThreadCpuSeconds("qz-mqtt");
        const std::uint64_t published0 = client.counters().published;
        Phase p = Timed(
            [&] { return std::pair<std::uint64_t, std::uint64_t>(out.records * perCycle, 0); });
        // The client's own thread over the phase, per record it published
        // in that time.
        const auto handed = static_cast<double>(client.counters().published - published0);
        networkCpu.push_back((ThreadCpuSeconds("qz-mqtt") - network0) /
                             (std::max(handed, 1.0) * static_cast<double>(perCycle)));
        // Records still waiting for the broker when the phase ended (the
        // broker, on the same two CPUs, answering late): published now, their
        // cost counted in the phase.
        backlog = std::max(backlog, static_cast<double>(client.counters().queued));
        const double stop0 = ProcessCpuSeconds();
        for (auto& w : workers) w->stop();
        client.stop(30000);
        p.cpu += ProcessCpuSeconds() - stop0;
        brokerCpu.push_back((broker.cpuSeconds() - broker0) / p.exchanges);
        published.push_back(p.rate());
        cpuPublished.push_back(p.cpuPerExchange());
      }
    }
    state.SetIterationTime(1);
  }
  const double rawRate = Median(raw);
  state.counters["raw_per_s"] = rawRate;
  state.counters["gateway_per_s"] = Median(counted);
  state.counters["gateway_of_raw_pct"] = 100 * Median(counted) / rawRate;
  state.counters["cpu_us_raw"] = 1e6 * Median(cpuRaw);
  state.counters["cpu_us_gateway"] = 1e6 * Median(cpuCounted);
  if (!published.empty()) {
    state.counters["published_per_s"] = Median(published);
    state.counters["cpu_us_published"] = 1e6 * Median(cpuPublished);
    state.counters["publish_adds_pct"] =
        100 * (Median(cpuPublished) - Median(cpuCounted)) / Median(cpuCounted);
    state.counters["broker_cpu_us"] = 1e6 * Median(brokerCpu);
    state.counters["cpu_us_client_thread"] = 1e6 * Median(networkCpu);
    state.counters["client_thread_pct"] = 100 * Median(networkCpu) / Median(cpuCounted);
    state.counters["backlog"] = backlog;
  }
  state.counters["failed"] = failed;
}
// Arguments: lines, instruments per line, loops per instrument. With one
// loop every exchange makes a record of its own: publishing's worst case.
BENCHMARK(BM_Plant)
    ->ArgNames({"lines", "instruments", "loops"})
    ->Args({1, 8, 6})
    ->Args({4, 8, 6})
    ->Args({32, 8, 6})
    ->Args({32, 8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The formats side by side: the same plant's records published as our JSON
// and as Sparkplug B, in interleaved rounds of one run on the same
// simulators and broker. Counted on the way to the broker client: the
// records, and the bytes (topic and payload) of the messages that carry
// them (JSON data messages; Sparkplug DBIRTH and DDATA).
class BytesOutbox final : public gateway::Outbox {
 public:
  explicit BytesOutbox(gateway::Outbox& to) : to_(to) {}
  void data(const std::string& topic, std::string payload) override {
    bytes += topic.size() + payload.size();
    to_.data(topic, std::move(payload));
  }
  void state(const std::string& topic, std::string payload) override {
    to_.state(topic, std::move(payload));
  }
  void transient(const std::string& topic, std::string payload) override {
    to_.transient(topic, std::move(payload));
  }
  void session(const std::string& topic, std::string payload, int qos) override {
    if (topic.find("/DDATA/") != std::string::npos || topic.find("/DBIRTH/") != std::string::npos) {
      bytes += topic.size() + payload.size();
    }
    to_.session(topic, std::move(payload), qos);
  }
  std::atomic<std::uint64_t> bytes{0};

 private:
  gateway::Outbox& to_;
};

class RecordCount final : public gateway::Publisher {
 public:
  explicit RecordCount(gateway::Publisher& to) : to_(to) {}
  void channels(const gateway::DeviceSpec& device,
                const std::vector<runner::Channel>& channels) override {
    to_.channels(device, channels);
  }
  void record(const gateway::RecordView& r) override {
    ++records;
    to_.record(r);
  }
  void state(const gateway::DeviceSpec& device, gateway::DeviceState state,
             const std::string& cause) override {
    to_.state(device, state, cause);
  }
  void stats(const gateway::DeviceSpec& device, const gateway::DeviceStatistics& stats) override {
    to_.stats(device, stats);
  }
  std::atomic<std::uint64_t> records{0};

 private:
  gateway::Publisher& to_;
};

void BM_Formats(benchmark::State& state) {
  const auto lineCount = static_cast<std::size_t>(state.range(0));
  const auto instruments = static_cast<int>(state.range(1));
  const auto loops = static_cast<int>(state.range(2));
  auto started = StartLines(state, lineCount, instruments, loops);
  if (!started) return;
  std::vector<std::unique_ptr<Child>> sims = std::move(*started);
  Broker broker;
  if (!broker.running()) {
    state.SkipWithError("no mosquitto to publish to");
    return;
  }
  std::ostringstream logText;
  gateway::Log log(logText);
  gateway::GatewayConfig config;
  config.broker.port = broker.port();
  config.broker.topicPrefix = "bench";
  config.broker.queueLimit = 1000000;
  config.sparkplug = {"bench", "gw", ""};
  for (std::size_t l = 0; l < sims.size(); ++l) {
    gateway::LineSpec spec;
    spec.name = "line" + std::to_string(l);
    spec.kind = gateway::LineKind::Serial;
    spec.path = PtyPath(*sims[l]);
    for (int i = 0; i < instruments; ++i) {
      gateway::DeviceSpec d;
      d.name = spec.name + "-" + std::to_string(i + 1);
      d.config.address = AddressOf(i, loops);
      d.config.loops = loops;
      d.intervalMs = 0;
      spec.devices.push_back(d);
    }
    config.lines.push_back(spec);
  }

  struct Figures {
    std::vector<double> cpuPerRecord, bytesPerRecord, recordsPerS;
  };
  Figures figures[2];     // JSON, Sparkplug B
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    for (int round = 0; round < kRounds; ++round) {
      for (int format = 0; format < 2; ++format) {
        const bool sparkplug = format == 1;
        gateway::BrokerSpec spec = config.broker;
        spec.clientId = sparkplug ? "qz-bench-spb" : "qz-bench-json";
        gateway::MqttClient client(spec, std::nullopt, log);
        BytesOutbox out(client);
        std::optional<gateway::JsonFormat> json;
        std::optional<gateway::SparkplugNode> node;
        gateway::Publisher* publisher = nullptr;
        if (sparkplug) {
          node.emplace(config, out, log);
          client.setCleanSession(true);
          client.setWill([&node] {
            auto death = node->nextWill();
            return gateway::MqttClient::Will{death.topic, death.payload, 1, false};
          });
          client.onSession([&node](bool up) { node->session(up); });
          publisher = &*node;
        } else {
          publisher = &json.emplace("bench", out);
        }
        client.start();
        for (int i = 0; i < 100 && !client.counters().connected; ++i) {
          std::this_thread::sleep_for(20ms);
        }
        RecordCount counted(*publisher);
        std::vector<std::unique_ptr<gateway::LineWorker>> workers;
        for (const gateway::LineSpec& line : config.lines) {
          workers.push_back(
              std::make_unique<gateway::LineWorker>(line, "bench", 3600, out, counted, log));
        }
        for (auto& w : workers) w->start();
        std::uint64_t bytes0 = 0;
        std::uint64_t records0 = 0;
        Phase p = Timed([&] {
          if (bytes0 == 0) {
            bytes0 = out.bytes;
            records0 = counted.records;
          }
          return std::pair<std::uint64_t, std::uint64_t>(counted.records, 0);
        });
        const auto bytes = static_cast<double>(out.bytes - bytes0);
        const auto records = static_cast<double>(counted.records - records0);
        const double stop0 = ProcessCpuSeconds();
        for (auto& w : workers) w->stop();
        if (node) node->stop();
        client.stop(30000);
        p.cpu += ProcessCpuSeconds() - stop0;
        figures[format].cpuPerRecord.push_back(p.cpu / p.exchanges);
        figures[format].bytesPerRecord.push_back(bytes / std::max(records, 1.0));
        figures[format].recordsPerS.push_back(p.rate());
      }
    }
    state.SetIterationTime(1);
  }
  const char* const names[2] = {"json", "spb"};
  for (int f = 0; f < 2; ++f) {
    state.counters[std::string(names[f]) + "_cpu_us_per_record"] =
        1e6 * Median(figures[f].cpuPerRecord);
    state.counters[std::string(names[f]) + "_bytes_per_record"] = Median(figures[f].bytesPerRecord);
    state.counters[std::string(names[f]) + "_records_per_s"] = Median(figures[f].recordsPerS);
  }
}
// The 32 x 8 plant of six-loop instruments, and of one-loop ones (whose
// records carry only the channels of the loop they poll).
BENCHMARK(BM_Formats)
    ->ArgNames({"lines", "instruments", "loops"})
    ->Args({32, 8, 6})
    ->Args({32, 8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Answers to commands, counted; everything else dropped.
class CommandOutbox final : public gateway::Outbox {
 public:
  void data(const std::string& /*topic*/, std::string /*payload*/) override {}
  void state(const std::string& /*topic*/, std::string /*payload*/) override {}
  void transient(const std::string& topic, std::string /*payload*/) override {
    if (topic.ends_with("/cmd/result")) ++answers;
  }
  std::atomic<std::uint64_t> answers{0};
};

// Command messages that each bring names never seen before: 100,000 of them,
// every one defining 32 new names in "set", half of them WRITEs naming one,
// half READs with four new target names, to a device on a simulated line.
// Reported: the resident memory after the first 10,000 and at the end; a
// gateway that keeps a command's data objects grows by several KiB per
// command, one that keeps none stays flat.
void BM_CommandNames(benchmark::State& state) {
  const auto commands = static_cast<std::uint64_t>(state.range(0));
  std::ostream nowhere(nullptr);  // the log of every command goes nowhere
  gateway::Log log(nowhere);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    CommandOutbox out;
    gateway::LineSpec spec;
    spec.name = "sim";
    spec.kind = gateway::LineKind::Sim;
    gateway::DeviceSpec d;
    d.name = "oven";
    d.config.loops = 1;
    d.intervalMs = 1000;
    d.commands = gateway::CommandPolicy::ReadWrite;
    spec.devices.push_back(d);
    gateway::JsonFormat json("bench", out);
    gateway::LineWorker worker(spec, "bench", 3600, out, json, log);
    worker.start();
    double rssWarm = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < commands; ++i) {
      gateway::CommandRequest request;
      request.id = std::to_string(i);
      const std::string tag = std::to_string(i);
      for (int k = 0; k < 32; ++k) {
        request.set.push_back({"N" + tag + "_" + std::to_string(k), Value(100.0 + k)});
      }
      request.command = i % 2 == 0
                            ? "WRITE(100,N" + tag + "_0)"
                            : "READ(100,A" + tag + ",B" + tag + ",C" + tag + ",D" + tag + ")";
      while (!worker.submit(0, request)) std::this_thread::sleep_for(100us);
      if (i + 1 == commands / 10) {
        while (out.answers < i + 1) std::this_thread::sleep_for(1ms);
        ::malloc_trim(0);
        rssWarm = ResidentBytes();
      }
    }
    while (out.answers < commands) std::this_thread::sleep_for(1ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worker.stop();
    ::malloc_trim(0);
    const double rssEnd = ResidentBytes();
    state.SetIterationTime(seconds);
    state.counters["rss_kib_after_tenth"] = rssWarm / 1024;
    state.counters["rss_kib_at_end"] = rssEnd / 1024;
    state.counters["growth_kib"] = (rssEnd - rssWarm) / 1024;
    state.counters["commands_per_s"] = static_cast<double>(commands) / seconds;
  }
}
BENCHMARK(BM_CommandNames)
    ->ArgName("commands")
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The broker client alone: records of a typical size handed to it as fast as
// it takes them, until the broker has acknowledged all. Its capacity in
// messages per second, and its CPU per message.
void BM_Publish(benchmark::State& state) {
  Broker broker;
  if (!broker.running()) {
    state.SkipWithError("no mosquitto broker");
    return;
  }
  const bool stored = state.range(0) != 0;
  std::ostringstream logText;
  gateway::Log log(logText);
  const std::string record(300, 'x');
  constexpr int kMessages = 50000;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qz-bench-store-" + std::to_string(::getpid()));
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    gateway::BrokerSpec spec;
    spec.port = broker.port();
    spec.clientId = "qz-bench-publish";
    spec.topicPrefix = "bench";
    spec.queueLimit = kMessages;
    gateway::MqttClient client(spec, std::nullopt, log);
    std::optional<gateway::Store> store;
    if (stored) {
      gateway::StoreSpec storeSpec;
      storeSpec.path = (dir / "bench.store").string();
      store.emplace(storeSpec, client, log);
    }
    client.start();
    if (store) store->start();
    for (int i = 0; i < 100 && !client.counters().connected; ++i) std::this_thread::sleep_for(20ms);
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (store) {
      // Records as the line threads hand them over, numbered; done when the
      // broker has acknowledged every one and the store has forgotten it.
      for (int i = 0; i < kMessages; ++i) {
        store->record("bench/d/data", record, "d", static_cast<std::uint64_t>(i + 1));
      }
      for (int i = 0; i < 6000 && store->held() + client.counters().queued > 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      store->stop();
    } else {
      for (int i = 0; i < kMessages; ++i) client.data("bench/d/data", record);
    }
    client.stop(60000);
    if (store) store->finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["per_s"] = kMessages / seconds;
    state.counters["cpu_us"] = 1e6 * (ProcessCpuSeconds() - cpu0) / kMessages;
  }
  std::filesystem::remove_all(dir);
}
// 0: the memory queue; 1: through the durable store (SQLite, grouped
// commits), the difference being the store's CPU per record.
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

// One simulator process serving `lineCount` lines (qzhost sim --lines), each
// with 8 six-loop QZ34Ms paced as a 9600 baud wire with a 2 ms turnaround:
// its process and the paths of its pseudo-terminals, in line order.
struct SimPlant {
  std::unique_ptr<Child> process;
  std::vector<std::string> ptys;
};

std::optional<SimPlant> StartSimPlant(std::size_t lineCount, int instruments, int loops) {
  std::string addresses;
  for (int i = 0; i < instruments; ++i) {
    addresses += (i > 0 ? "," : "") + std::to_string(AddressOf(i, loops));
  }
  const std::vector<std::string> argv{QZHOST_PATH,
                                      "sim",
                                      "--pty",
                                      "--device",
                                      "qz34m",
                                      "--loops",
                                      std::to_string(loops),
                                      "--address",
                                      addresses,
                                      "--lines",
                                      std::to_string(lineCount),
                                      "--pace",
                                      "--baud",
                                      "9600",
                                      "--turnaround",
                                      "2"};
  SimPlant plant{std::make_unique<Child>(argv, true, lineCount), {}};
  for (const std::string& line : plant.process->lines()) {
    if (line.rfind("PTY ", 0) != 0) return std::nullopt;
    plant.ptys.push_back(line.substr(4));
  }
  if (plant.ptys.size() != lineCount) return std::nullopt;
  return plant;
}

// The floor of an exchange on these lines: per line a thread that only
// writes a read request, waits for the reply with poll and reads it, over
// every loop address of the line in turn; no driver, no record. Its CPU per
// exchange is what the kernel's wake-ups cost at least.
Phase FloorPhase(const std::vector<std::string>& ptys, int addresses, std::chrono::seconds run) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> threads;
  for (const std::string& path : ptys) {
    threads.emplace_back([&, path] {
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return;
      termios t{};
      if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
      }
      std::array<std::uint8_t, 10> reply{};
      for (int a = 1; !stop; a = a % addresses + 1) {
        const auto frame = devbas::MakeReadFrame(a, 11);
        if (::write(fd, frame.bytes.data(), frame.bytes.size()) !=
            static_cast<ssize_t>(frame.bytes.size())) {
          ++failed;
          continue;
        }
        std::size_t got = 0;
        while (got < reply.size()) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 300) <= 0) break;
          const ssize_t n = ::read(fd, reply.data() + got, reply.size() - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got == reply.size()) {
          ++done;
        } else {
          ++failed;
        }
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(300ms);
  const std::uint64_t e0 = done;
  const double cpu0 = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(run);
  Phase p;
  p.exchanges = static_cast<double>(done - e0);
  p.cpu = ProcessCpuSeconds() - cpu0;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  p.failed = static_cast<double>(failed);
  return p;
}

// A plant at the pace of real wires: L lines of 8 six-loop QZ34Ms, all
// served by one simulator process (qzhost sim --lines L --pace: 9600 baud,
// 2 ms turnaround), first polled by the floor poller, then by the gateway's
// line threads as fast as the wire allows, every record published with QoS 1
// to a mosquitto broker on 127.0.0.1 through the memory queue (0) or the
// durable store (1), and received by mosquitto_sub. Reported: the gateway's
// CPU per exchange and the floor's, on the same simulators in the same run,
// and their ratio; the gateway's CPU as a share of one core, its resident
// memory, and the time from the cycle's last reply (the record's `time`) to
// the subscriber's receipt, p50 and p99 (ms).
void BM_PacedPlant(benchmark::State& state) {
  const auto lineCount = static_cast<std::size_t>(state.range(0));
  const bool stored = state.range(1) != 0;
  constexpr int kInstrumentsPerLine = 8;
  constexpr int kLoops = 6;
  constexpr auto kRun = 10s;
  Broker broker;
  if (!broker.running() || !std::filesystem::exists("/usr/bin/mosquitto_sub")) {
    state.SkipWithError("no mosquitto broker or mosquitto_sub");
    return;
  }
  std::optional<SimPlant> sims = StartSimPlant(lineCount, kInstrumentsPerLine, kLoops);
  if (!sims) {
    state.SkipWithError("cannot start the simulator of the plant");
    return;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qz-bench-plant-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string received = (dir / "received.txt").string();
  std::ostringstream logText;
  gateway::Log log(logText);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    const Phase floor = FloorPhase(sims->ptys, kInstrumentsPerLine * kLoops, kRun);
    // %U: the receipt time, %p: the record.
    auto sub = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec /usr/bin/mosquitto_sub -h 127.0.0.1 -p " +
                                     std::to_string(broker.port()) +
                                     " -q 1 -t 'bench/+/data' -F '%U %p' > " + received},
        false);
    std::this_thread::sleep_for(300ms);
    gateway::BrokerSpec spec;
    spec.port = broker.port();
    spec.clientId = "qz-bench-plant";
    spec.topicPrefix = "bench";
    spec.queueLimit = 100000;
    gateway::MqttClient client(spec, std::nullopt, log);
    std::optional<gateway::Store> store;
    if (stored) {
      gateway::StoreSpec storeSpec;
      storeSpec.path = (dir / "plant.store").string();
      store.emplace(storeSpec, client, log);
    }
    gateway::Outbox& out = store ? static_cast<gateway::Outbox&>(*store) : client;
    client.start();
    if (store) store->start();
    gateway::JsonFormat json("bench", out);
    RecordCount counted(json);
    auto workers = Workers(sims->ptys, kInstrumentsPerLine, kLoops, out, counted, log);
    const double rss0 = ResidentBytes();
    for (auto& w : workers) w->start();
    std::this_thread::sleep_for(1s);  // every line open and polling
    const std::uint64_t records0 = counted.records;
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double records = static_cast<double>(counted.records - records0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rss = ResidentBytes();
    for (auto& w : workers) w->stop();
    if (store) store->stop();
    client.stop(5000);
    if (store) store->finish();
    std::this_thread::sleep_for(500ms);
    sub.reset();
    std::vector<double> latencies;
    std::ifstream in(received);
    std::string line;
    while (std::getline(in, line)) {
      // "<s>.<ns> {...,"time":"2026-12-17T09:46:58.123Z"}"
      const double at = std::atof(line.c_str());
      const auto t = line.find("\"time\":\"");
      if (t == std::string::npos) continue;
      std::tm tm{};
      int ms = 0;
      if (std::sscanf(line.c_str() + t + 8, "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon,
                      &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        continue;
      }
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      const double sent = static_cast<double>(::timegm(&tm)) + ms / 1000.0;
      latencies.push_back((at - sent) * 1000.0);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto quantile = [&](double q) {
      return latencies.empty()
                 ? 0.0
                 : latencies[std::min(
                       latencies.size() - 1,
                       static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    // A six-loop cycle is one read exchange per loop.
    const double exchanges = records * kLoops;
    const double gatewayPerExchange = exchanges > 0 ? cpu / exchanges : 0;
    const double floorPerExchange = floor.exchanges > 0 ? floor.cpuPerExchange() : 0;
    state.SetIterationTime(seconds);
    state.counters["records_per_s"] = records / seconds;
    state.counters["exchanges_per_s"] = exchanges / seconds;
    state.counters["floor_exchanges_per_s"] = floor.rate();
    state.counters["cpu_us_per_exchange"] = 1e6 * gatewayPerExchange;
    state.counters["floor_cpu_us_per_exchange"] = 1e6 * floorPerExchange;
    state.counters["times_floor"] =
        floorPerExchange > 0 ? gatewayPerExchange / floorPerExchange : 0;
    state.counters["cpu_share_of_core"] = cpu / seconds;
    state.counters["rss_mib"] = rss / (1024.0 * 1024.0);
    state.counters["rss_added_mib"] = (rss - rss0) / (1024.0 * 1024.0);
    state.counters["latency_p50_ms"] = quantile(0.5);
    state.counters["latency_p99_ms"] = quantile(0.99);
    state.counters["received_per_s"] = static_cast<double>(latencies.size()) / seconds;
  }
  std::filesystem::remove_all(dir);
}
// 32 lines fit a small machine; 256 lines (2,048 devices) is the plant.
BENCHMARK(BM_PacedPlant)
    ->Args({32, 0})
    ->Args({32, 1})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// One GET over a fresh loopback connection; the bytes of the answer.
std::size_t Fetch(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      std::array<char, 65536> buffer{};
      for (ssize_t n = 0; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        got += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  return got;
}

// What a monitoring system scraping /metrics once a second costs the
// gateway: L lines of 8 six-loop QZ34Ms on simulator processes, polled at
// the gateway's default interval (500 ms), the HTTP window listening on
// 127.0.0.1. Measured: the process's CPU per second while it polls alone
// (the gateway's own cost, with the window's live copies kept up to date),
// then the process's CPU over scrapes made once a second, each over a fresh
// connection, as Prometheus makes them, less the polling's. Reported:
// both, the CPU per scrape, the size of the answer and the scrapes' share of
// the gateway's CPU.
void BM_MetricsScrape(benchmark::State& state) {
  const auto lineCount = static_cast<std::size_t>(state.range(0));
  constexpr int kInstrumentsPerLine = 8;
  constexpr int kLoops = 6;
  constexpr int kScrapes = 10;
  auto started = StartLines(state, lineCount, kInstrumentsPerLine, kLoops);
  if (!started) return;
  std::vector<std::unique_ptr<Child>> sims = std::move(*started);
  std::ostringstream logText;
  gateway::Log log(logText);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop
    CountingOutbox out;
    gateway::JsonFormat json("bench", out);
    auto workers = Workers(sims, kInstrumentsPerLine, kLoops, out, json, log, 500);
    gateway::HttpSpec spec;
    spec.host = "127.0.0.1";
    spec.port = FreePort();
    spec.listen = "127.0.0.1:" + std::to_string(spec.port);
    gateway::HttpHandler handler(gateway::HttpAccess{}, [&workers](gateway::ViewDepth depth) {
      gateway::PlantView view;
      view.version = "bench";
      view.broker.connected = true;
      for (const auto& w : workers) view.lines.push_back(w->watch().view(depth));
      return view;
    });
    const gateway::HttpHandler local = handler;
    gateway::HttpServer server(spec, std::move(handler), log);
    server.start();
    for (auto& w : workers) w->start();
    std::this_thread::sleep_for(3s);  // every line open, every device polled

    const std::uint64_t records0 = out.records;
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kScrapes));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double gatewayPerS = (ProcessCpuSeconds() - cpu0) / wall;
    const double recordsPerS = static_cast<double>(out.records - records0) / wall;

    // The window answers each connection on a thread that ends with it, so
    // the scrapes' CPU is the process's over the scrapes less what polling
    // alone took in the same time.
    std::size_t bytes = 0;
    const double scrapeCpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kScrapes; ++i) {
      std::this_thread::sleep_until(start + std::chrono::seconds(i));
      bytes = Fetch(spec.port, "/metrics");
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(kScrapes));
    const double scrapeWall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double perScrape =
        std::max(0.0, ProcessCpuSeconds() - scrapeCpu0 - gatewayPerS * scrapeWall) / kScrapes;
    // The same answer made in this thread alone: copies and text, no socket.
    timespec t0{};
    timespec t1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < kScrapes; ++i) {
      benchmark::DoNotOptimize(local.handle({"GET", "/metrics", "", {{"Host", "127.0.0.1"}}}));
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    const double render = (static_cast<double>(t1.tv_sec - t0.tv_sec) +
                           static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9) /
                          kScrapes;
    for (auto& w : workers) w->stop();
    server.stop();
    state.SetIterationTime(wall);
    state.counters["answer_cpu_ms"] = 1e3 * render;
    state.counters["records_per_s"] = recordsPerS;
    state.counters["gateway_cpu_ms_per_s"] = 1e3 * gatewayPerS;
    state.counters["scrape_cpu_ms"] = 1e3 * perScrape;
    state.counters["scrape_kib"] = static_cast<double>(bytes) / 1024;
    state.counters["share_pct"] = gatewayPerS > 0 ? 100 * perScrape / gatewayPerS : 0;
  }
}
BENCHMARK(BM_MetricsScrape)
    ->ArgName("lines")
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
