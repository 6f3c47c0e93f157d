#include "host/gateway/window/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qz::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Connections served at once, each on a thread of its own: a slow or
// stalled client holds one of them for at most kHeadDeadline, so dozens of
// them leave a health check answering. Connections beyond wait to be
// accepted (in the listen queue of kBacklog).
constexpr std::size_t kMaxConnections = 64;
constexpr int kBacklog = 128;
// A request's whole head (request line and headers) must arrive within
// this, however slowly its bytes trickle in; so must a body we read.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
// An idle kept-alive connection, and a client that does not read its
// answer, are dropped after this.
constexpr auto kIdle = std::chrono::seconds(5);
constexpr int kRequestsPerConnection = 100;
// Limits of a request: its line, its head as a whole, its body (requests
// carry none: a larger one is refused, 413).
constexpr std::size_t kLongestTarget = 8192;
constexpr std::size_t kLargestHead = 16384;
constexpr std::size_t kLargestBody = 1024;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool Ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool WriteAll(int fd, std::string_view data) {
  const auto deadline = Clock::now() + kIdle;
  while (!data.empty()) {
    if (!Ready(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// One connection: requests read with the deadlines above, each answered by
// the handler (or refused here when it cannot be read), until the client
// closes, asks to close, or a limit is reached.
class Connection {
 public:
  Connection(int fd, const HttpHandler& handler) : fd_(fd), handler_(handler) {}

  void serve() {
    for (int n = 0; n < kRequestsPerConnection; ++n) {
      // Between requests the connection may idle; once a request's first
      // byte is in, its whole head must follow within kHeadDeadline.
      if (buffer_.empty() && !fill(Clock::now() + kIdle)) return;
      const auto deadline = Clock::now() + kHeadDeadline;
      std::size_t end = std::string::npos;
      while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t lineEnd = buffer_.find("\r\n");
        if (lineEnd == std::string::npos && buffer_.size() > kLongestTarget) {
          answer(414, "request line too long\n", false);
          return;
        }
        if (buffer_.size() > kLargestHead) {
          answer(431, "request head too large\n", false);
          return;
        }
        if (!fill(deadline)) {
          if (Clock::now() >= deadline) answer(408, "request head not sent in time\n", false);
          return;
        }
      }
      const std::string head = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 4);
      if (!handle(head, deadline)) return;
    }
  }

 private:
  // More bytes into buffer_ before `deadline`; false when none came (the
  // client closed, a fault, or the time is up).
  bool fill(Clock::time_point deadline) {
    if (!Ready(fd_, POLLIN, deadline)) return false;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  void answer(int status, const std::string& text, bool keep) {
    HttpResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text;
    (void)send(r, false, keep);
  }

  bool send(const HttpResponse& r, bool head, bool keep) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, Reason(r.status));
    if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
    out += fmt::format("Content-Length: {}\r\n", r.body.size());
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += r.body;
    return WriteAll(fd_, out);
  }

  // One request's head (up to its last line's CRLF); false: the connection
  // ends.
  bool handle(const std::string& head, Clock::time_point deadline) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line(head.data(), lineEnd);
    if (line.size() > kLongestTarget) {
      answer(414, "request line too long\n", false);
      return false;
    }
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 ||
        line.find(' ', sp2 + 1) != std::string_view::npos) {
      answer(400, "not an HTTP request\n", false);
      return false;
    }
    const std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      answer(400, "not an HTTP/1.x request\n", false);
      return false;
    }
    HttpRequest request;
    request.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.empty() || target.front() != '/') {
      answer(400, "the target must be a path\n", false);
      return false;
    }
    const std::size_t q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
      const std::size_t next = head.find("\r\n", at);
      const std::string_view field(head.data() + at, next - at);
      at = next + 2;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' ||
          field.front() == '\t') {
        answer(400, "a malformed header line\n", false);
        return false;
      }
      request.headers.emplace_back(std::string(field.substr(0, colon)),
                                   std::string(Trim(field.substr(colon + 1))));
    }
    bool keep = version == "HTTP/1.1";
    std::size_t length = 0;
    for (const auto& [name, value] : request.headers) {
      const std::string key = Lower(name);
      if (key == "connection") {
        const std::string v = Lower(value);
        if (v.find("close") != std::string::npos) keep = false;
        if (v.find("keep-alive") != std::string::npos) keep = true;
      } else if (key == "transfer-encoding") {
        answer(501, "request bodies are not taken\n", false);
        return false;
      } else if (key == "content-length") {
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          answer(400, "a malformed Content-Length\n", false);
          return false;
        }
        length = static_cast<std::size_t>(std::stoull(value));
      }
    }
    const bool readOnly = request.method == "GET" || request.method == "HEAD";
    if (length > 0) {
      // A request that is refused anyway is answered without its body,
      // which is not read: the connection ends.
      if (!readOnly) {
        (void)send(handler_.handle(request), false, false);
        return false;
      }
      if (length > kLargestBody) {
        answer(413, "requests carry no body\n", false);
        return false;
      }
      while (buffer_.size() < length) {
        if (!fill(deadline)) return false;
      }
      buffer_.erase(0, length);
    }
    HttpResponse response = handler_.handle(request);
    // A refused request may carry a body that is not read: the connection
    // ends with the answer.
    if (response.status >= 400) keep = false;
    return send(response, request.method == "HEAD", keep) && keep;
  }

  int fd_;
  const HttpHandler& handler_;
  std::string buffer_;
};

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpSpec& s, HttpHandler h, Log& l) : spec(s), handler(std::move(h)), log(l) {}
  HttpSpec spec;
  HttpHandler handler;
  Log& log;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable slotFree;
  std::set<int> open;  // connections being served
  std::size_t running = 0;
  std::list<std::thread> threads;
  std::vector<std::thread::id> done;  // threads whose connection has ended
  bool stopping = false;

  void acceptLoop();
  void serve(int fd);
};

void HttpServer::Impl::serve(int fd) {
  ::pthread_setname_np(::pthread_self(), "qz-http");
  Connection(fd, handler).serve();
  const std::lock_guard lock(mutex);
  open.erase(fd);
  ::close(fd);
  --running;
  done.push_back(std::this_thread::get_id());
  slotFree.notify_all();
}

void HttpServer::Impl::acceptLoop() {
  ::pthread_setname_np(::pthread_self(), "qz-http-accept");
  while (true) {
    std::list<std::thread> ended;
    {
      // A free slot first: connections beyond wait in the listen queue.
      std::unique_lock lock(mutex);
      slotFree.wait(lock, [&] { return stopping || running < kMaxConnections; });
      if (stopping) return;
      // Threads of connections that ended are joined as new ones come.
      for (auto it = threads.begin(); it != threads.end();) {
        if (std::find(done.begin(), done.end(), it->get_id()) != done.end()) {
          ended.push_back(std::move(*it));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      done.clear();
    }
    for (auto& t : ended) t.join();
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::lock_guard lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    open.insert(fd);
    ++running;
    threads.emplace_back([this, fd] { serve(fd); });
  }
}

HttpServer::HttpServer(const HttpSpec& spec, HttpHandler handler, Log& log)
    : impl_(std::make_unique<Impl>(spec, std::move(handler), log)) {}

HttpServer::~HttpServer() {
  stop();
  Impl& i = *impl_;
  for (int fd : {i.listenFd, i.wake[0], i.wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void HttpServer::start() {
  Impl& i = *impl_;
  const auto fail = [&](const char* why) {
    throw std::runtime_error(fmt::format("cannot listen on {} for HTTP ({}: {})", i.spec.listen,
                                         why, std::strerror(errno)));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(i.spec.port);
  if (::getaddrinfo(i.spec.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error(
        fmt::format("cannot listen on {} for HTTP (not this machine's address)", i.spec.listen));
  }
  i.listenFd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (i.listenFd < 0) {
    ::freeaddrinfo(found);
    fail("no socket");
  }
  // A quick rebind after a restart; never SO_REUSEPORT, which would let a
  // second process bind the same port and take half the connections.
  const int yes = 1;
  (void)::setsockopt(i.listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const int bound = ::bind(i.listenFd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (bound != 0) fail("address in use or not this machine's");
  if (::listen(i.listenFd, kBacklog) != 0) fail("cannot listen");
  if (::pipe2(i.wake, O_CLOEXEC) != 0) fail("no pipe");
  i.acceptor = std::thread([&i] { i.acceptLoop(); });
  i.log.line(fmt::format("http listening on {}{}", i.spec.listen,
                         i.spec.tokenFile.empty() ? "" : " (bearer token required)"));
}

void HttpServer::setToken(std::string token) {
  impl_->handler.setToken(std::move(token));
}

void HttpServer::reload(const GatewayConfig& /*next*/, const PlantChange& change) {
  if (change.token) setToken(*change.token);
}

void HttpServer::stop() {
  if (!impl_ || !impl_->acceptor.joinable()) return;
  Impl& i = *impl_;
  {
    const std::lock_guard lock(i.mutex);
    i.stopping = true;
    // Connections under way end at their next read or write.
    for (const int fd : i.open) ::shutdown(fd, SHUT_RDWR);
  }
  i.slotFree.notify_all();
  const char byte = 0;
  (void)!::write(i.wake[1], &byte, 1);
  i.acceptor.join();
  std::list<std::thread> threads;
  {
    const std::lock_guard lock(i.mutex);
    threads.swap(i.threads);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::unique_ptr<HttpServer> OpenWindow(const GatewayConfig& config, MqttClient& client,
                                       const std::vector<std::unique_ptr<LineWorker>>& workers,
                                       std::shared_mutex& workersLock, Log& log) {
  const HttpSpec& spec = config.http;
  if (!spec.enabled()) return nullptr;
  HttpAccess access;
  if (!spec.tokenFile.empty()) {
    auto token = ReadToken(spec.tokenFile);
    if (!token) throw std::runtime_error("cannot read a token from " + spec.tokenFile);
    access.token = std::move(*token);
  }
  access.loopbackHostsOnly = spec.loopback() && access.token.empty();
  PlantView base;
  base.version = QZ_GATEWAY_VERSION;
  base.startedMs = SystemClock().wallMs();
  base.topicPrefix = config.broker.topicPrefix;
  base.offlineDevicesAllowed = spec.offlineDevicesAllowed;
  auto source = [base, &client, &workers, &workersLock](ViewDepth depth) {
    PlantView view = base;
    const MqttClient::Counters c = client.counters();
    view.broker = {c.connected, c.queued,    c.unacknowledged,
                   c.dropped,   c.published, c.acknowledgement};
    // A reload swaps the lines under this lock.
    const std::shared_lock lock(workersLock);
    view.lines.reserve(workers.size());
    for (const auto& w : workers) view.lines.push_back(w->watch().view(depth));
    return view;
  };
  return std::make_unique<HttpServer>(spec, HttpHandler(std::move(access), std::move(source)), log);
}

}  // namespace qz::gateway
