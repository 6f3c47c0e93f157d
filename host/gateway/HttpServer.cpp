#include "host/gateway/HttpServer.h"

#include <fmt/format.h>
#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <shared_mutex>
#include <stdexcept>
#include <thread>

namespace qz::gateway {

namespace {

// Threads that answer requests: a scrape, a health check and a few browsers
// at once. Connections beyond them wait their turn.
constexpr std::size_t kThreads = 4;
// A client that sends or reads nothing for this long is dropped.
constexpr int kIoTimeoutS = 5;
// Requests carry no body: one larger than this is refused (413).
constexpr std::size_t kLargestBody = 1024;

// The library's pool, its threads named "qz-http" as they take their first
// request (for top -H, and for measuring what the window costs).
class NamedPool final : public httplib::ThreadPool {
 public:
  explicit NamedPool(std::size_t n) : ThreadPool(n) {}
  void enqueue(std::function<void()> fn) override {
    ThreadPool::enqueue([fn = std::move(fn)] {
      ::pthread_setname_np(::pthread_self(), "qz-http");
      fn();
    });
  }
};

}  // namespace

struct HttpServer::Impl {
  HttpSpec spec;
  HttpHandler handler;
  Log& log;
  httplib::Server server;
  std::thread thread;
};

HttpServer::HttpServer(const HttpSpec& spec, HttpHandler handler, Log& log)
    : impl_(new Impl{spec, std::move(handler), log, {}, {}}) {
  httplib::Server& s = impl_->server;
  s.new_task_queue = [] { return new NamedPool(kThreads); };
  s.set_read_timeout(kIoTimeoutS, 0);
  s.set_write_timeout(kIoTimeoutS, 0);
  s.set_keep_alive_timeout(kIoTimeoutS);
  s.set_keep_alive_max_count(100);
  s.set_payload_max_length(kLargestBody);
  // The library's own options would let a second process bind the same port
  // (SO_REUSEPORT) and take half the connections: only a quick rebind after
  // a restart is allowed.
  s.set_socket_options([](socket_t sock) {
    const int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  Impl* impl = impl_.get();
  // Every request the library has parsed is answered here, whatever its
  // method or path; the library answers what it cannot parse (400), an
  // over-long target (414) and an over-large body (413) by itself.
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request;
    request.method = req.method;
    const std::size_t q = req.target.find('?');
    request.path = req.target.substr(0, q);
    if (q != std::string::npos) request.query = req.target.substr(q + 1);
    request.headers.assign(req.headers.begin(), req.headers.end());
    HttpResponse answer = impl->handler.handle(request);
    res.status = answer.status;
    for (auto& [name, value] : answer.headers) res.headers.emplace(name, value);
    // A refused request may carry a body that is not read: the connection
    // ends with the answer.
    if (answer.status >= 400) res.set_header("Connection", "close");
    res.set_content(std::move(answer.body), answer.contentType.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_exception_handler(
      [](const httplib::Request& /*req*/, httplib::Response& res, std::exception_ptr /*e*/) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
      });
}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::start() {
  Impl& i = *impl_;
  if (!i.server.bind_to_port(i.spec.host, i.spec.port)) {
    throw std::runtime_error(fmt::format(
        "cannot listen on {} for HTTP (address in use or not this machine's)", i.spec.listen));
  }
  i.thread = std::thread([&i] {
    ::pthread_setname_np(::pthread_self(), "qz-http-accept");
    i.server.listen_after_bind();
  });
  i.log.line(fmt::format("http listening on {}{}", i.spec.listen,
                         i.spec.tokenFile.empty() ? "" : " (bearer token required)"));
}

void HttpServer::setToken(std::string token) {
  impl_->handler.setToken(std::move(token));
}

void HttpServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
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
