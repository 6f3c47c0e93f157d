// The gateway's read-only window over HTTP, apart from any socket: a request
// (method, path, query, headers) in, a response out. The listener
// (HttpServer.h) hands every request it has read to HttpHandler::handle;
// tests and the fuzz target call it directly.
//
//   GET /               the status page (StatusPage.h)
//   GET /metrics        Prometheus text exposition format (Metrics.h)
//   GET /healthz        200 "ok", or 503 with a one-line reason
//   GET /api/plant      the plan and the live state as JSON
//   GET /api/exchanges?device=NAME   a device's recent exchanges as JSON
//
// HEAD is answered like GET; nothing on it changes the plant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/gateway/poll/Watch.h"

namespace qz::gateway {

// The broker client as the window shows it.
struct BrokerView {
  bool connected = false;
  std::size_t queued = 0;          // data messages waiting in the gateway's own queue
  std::size_t unacknowledged = 0;  // handed to the client library, not yet acknowledged
  std::uint64_t dropped = 0;
  std::uint64_t published = 0;
  DurationHistogram acknowledgement;
};

// The whole plant at one moment, as the window shows it.
struct PlantView {
  std::string version;
  std::int64_t startedMs = 0;  // wall clock when the gateway started
  std::string topicPrefix;
  BrokerView broker;
  std::vector<LineView> lines;
  // [http] offline_devices_allowed: more offline devices are unhealthy; -1:
  // devices are not judged.
  int offlineDevicesAllowed = -1;
};

struct HttpRequest {
  std::string method;
  std::string path;   // as sent, without the query; not decoded
  std::string query;  // after '?', not decoded
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the content type
};

struct HttpAccess {
  // The bearer token every request must carry; empty: none asked for.
  std::string token;
  // Listening on the loopback only: a request must name the loopback in its
  // Host header (a web page that rebinds its own name to 127.0.0.1 cannot
  // read the plant through a browser on the gateway's machine).
  bool loopbackHostsOnly = true;
};

class HttpHandler {
 public:
  using ViewSource = std::function<PlantView(ViewDepth)>;

  HttpHandler(HttpAccess access, ViewSource source);

  // Never raises: a fault while answering is a 500 with no detail.
  [[nodiscard]] HttpResponse handle(const HttpRequest& request) const;
  // The bearer token from now on (a reload read its file again); copies of
  // this handler share it. An empty one is ignored: whether a token is asked
  // for at all is settled at the start.
  void setToken(std::string token) const;

 private:
  [[nodiscard]] HttpResponse route(const HttpRequest& request) const;
  [[nodiscard]] bool authorised(const HttpRequest& request) const;

  // The token, replaced while requests are answered on other threads.
  struct Token {
    std::mutex mutex;
    std::string value;
  };
  [[nodiscard]] std::string token() const;

  // The metrics text of one moment and its gzip form (made when a scraper
  // first asks for it), answered to every scrape within kMetricsFresh of
  // it: scrapers in step (a pair of monitoring servers, a dashboard) cost
  // one build between them. Copies of this handler share it.
  struct MetricsCache {
    std::mutex mutex;
    std::chrono::steady_clock::time_point builtAt{};
    bool built = false;
    std::string text;
    std::string gzip;
  };
  [[nodiscard]] HttpResponse metrics(const HttpRequest& request) const;

  HttpAccess access_;
  std::shared_ptr<Token> token_;
  std::shared_ptr<MetricsCache> metrics_;
  ViewSource source_;
};

// How long one build of the metrics text answers the scrapes that follow.
inline constexpr std::chrono::milliseconds kMetricsFresh{1000};

// Whether an Accept-Encoding header takes gzip (named, or as "*", with a
// weight above 0).
[[nodiscard]] bool AcceptsGzip(std::string_view acceptEncoding);
// `text` in the gzip format (RFC 1952) at the fastest level; none when the
// compressor fails.
[[nodiscard]] std::optional<std::string> Gzip(std::string_view text);

// Whether `given` is `token`, in a time that depends on the length of
// `given` only.
[[nodiscard]] bool TokenMatches(std::string_view given, std::string_view token);
// The value of `key` in a query string, percent- and '+'-decoded; none when
// absent or badly encoded.
[[nodiscard]] std::optional<std::string> QueryValue(std::string_view query, std::string_view key);
// Standard base64 (with or without padding); none when malformed.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);
// Whether a Host header names the loopback: localhost, 127.x.x.x or [::1],
// with or without a port.
[[nodiscard]] bool LoopbackHost(std::string_view host);

// A device's kind as the plant file writes it: "qz34m" or "qz46".
[[nodiscard]] const char* KindLabel(runner::DeviceKind kind);

// /healthz: empty when healthy, else the reason in one line.
[[nodiscard]] std::string Unhealthy(const PlantView& plant);
// /api/plant at wall clock `nowMs`.
[[nodiscard]] nlohmann::json PlantJson(const PlantView& plant, std::int64_t nowMs);
// /api/exchanges for one device.
[[nodiscard]] nlohmann::json ExchangesJson(const DeviceView& device);

}  // namespace qz::gateway
