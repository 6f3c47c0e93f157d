#include "host/gateway/window/Http.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "frame/Format.h"
#include "host/gateway/window/Metrics.h"
#include "host/gateway/window/StatusPage.h"
#include "host/kinds/Kinds.h"
#include "host/runner/Wire.h"

namespace qz::gateway {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

HttpResponse Text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = kText;
  r.body = std::move(body);
  r.body += '\n';
  return r;
}

HttpResponse Json(const nlohmann::json& value) {
  HttpResponse r;
  r.contentType = kJson;
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

std::string_view Header(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

bool StartsWithNoCase(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(head[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const char* LineKindName(LineKind kind) {
  switch (kind) {
    case LineKind::Serial:
      return "serial";
    case LineKind::Modem:
      return "modem";
    case LineKind::Sim:
      break;
  }
  return "sim";
}

nlohmann::json OrNull(std::int64_t wallMs) {
  return wallMs < 0 ? nlohmann::json(nullptr) : nlohmann::json(IsoTime(wallMs));
}

nlohmann::json DeviceJson(const DeviceView& d, std::int64_t nowMs) {
  nlohmann::json channels = nlohmann::json::array();
  for (const runner::Channel& c : d.channels) {
    nlohmann::json channel{{"name", c.name}, {"type", c.type}, {"index", c.index}};
    if (!c.unit.empty()) channel["unit"] = c.unit;
    if (!c.description.empty()) channel["description"] = c.description;
    channels.push_back(std::move(channel));
  }
  nlohmann::json record = nullptr;
  if (d.record) {
    const RecordKept& r = *d.record;
    record = runner::RecordJson({d.name, d.channels, r.cycle, r.timeMs, r.seq, r.marks});
  }
  nlohmann::json stats = d.hasLink ? runner::StatsJson(d.link) : nlohmann::json::object();
  stats["state"] = std::string(StateName(d.state));
  stats["cycles"] = d.cycles;
  stats["failed_cycles"] = d.failedCycles;
  stats["cycle_s"] = d.lastCycleS;
  nlohmann::json j = {{"name", d.name},
                      {"kind", KindLabel(d.kind)},
                      {"address", d.address},
                      {"loops", d.loops},
                      {"interval_ms", d.intervalMs},
                      {"channels", std::move(channels)},
                      {"state", StateJson(d.state, d.cause)},
                      {"record", std::move(record)},
                      {"last_good", OrNull(d.lastGoodMs)},
                      {"stats", std::move(stats)}};
  j["last_good_age_s"] =
      d.lastGoodMs < 0
          ? nlohmann::json(nullptr)
          : nlohmann::json(static_cast<double>(std::max<std::int64_t>(nowMs - d.lastGoodMs, 0)) /
                           1000.0);
  return j;
}

}  // namespace

const char* KindLabel(runner::DeviceKind kind) {
  return kinds::KindOf(kind).plantName.data();
}

bool TokenMatches(std::string_view given, std::string_view token) {
  if (token.empty()) return false;
  // Every byte of `given` is looked at whatever it holds: the time taken
  // tells the length of what was sent, nothing of the token.
  auto diff = static_cast<unsigned>(given.size() ^ token.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(given[i]) ^
                                  static_cast<unsigned char>(token[i % token.size()]));
  }
  return diff == 0;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const auto name = PercentDecode(pair.substr(0, eq));
    if (!name || *name != key) continue;
    return PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  if (held >= 6) return std::nullopt;  // one character left over: not base64
  return out;
}

bool LoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, close - 1);
    return name == "::1";
  }
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    name = name.substr(0, colon);
  }
  if (name.size() == 9 && StartsWithNoCase(name, "localhost")) return true;
  // 127.0.0.0/8, written as four decimal numbers.
  if (!name.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view n = name.substr(start, dot - start);
    if (n.empty() || n.size() > 3 ||
        !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(n)) > 255) {
      return false;
    }
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

std::string Unhealthy(const PlantView& plant) {
  if (!plant.broker.connected) return "broker not connected";
  for (const LineView& line : plant.lines) {
    if (!line.open) {
      // The line's fault names the line itself when it is the worker's
      // ("line hall cannot be opened: ..."): said once, not twice.
      if (line.fault.starts_with(fmt::format("line {} ", line.name))) return line.fault;
      return fmt::format("line {} port down: {}", line.name, line.fault);
    }
  }
  if (plant.offlineDevicesAllowed >= 0) {
    std::vector<std::string> offline;
    for (const LineView& line : plant.lines) {
      for (const DeviceView& d : line.devices) {
        if (d.state == DeviceState::Offline) offline.push_back(d.name);
      }
    }
    if (std::cmp_greater(offline.size(), plant.offlineDevicesAllowed)) {
      // The first few by name: the body stays one short line.
      constexpr std::size_t kNamed = 5;
      const std::size_t named = std::min(offline.size(), kNamed);
      return fmt::format(
          "{} device{} offline, more than the {} allowed: {}{}", offline.size(),
          offline.size() == 1 ? "" : "s", plant.offlineDevicesAllowed,
          fmt::join(offline.begin(), offline.begin() + static_cast<std::ptrdiff_t>(named), ", "),
          offline.size() > named ? ", ..." : "");
    }
  }
  return {};
}

nlohmann::json PlantJson(const PlantView& plant, std::int64_t nowMs) {
  nlohmann::json lines = nlohmann::json::array();
  for (const LineView& line : plant.lines) {
    nlohmann::json devices = nlohmann::json::array();
    for (const DeviceView& d : line.devices) devices.push_back(DeviceJson(d, nowMs));
    lines.push_back({{"name", line.name},
                     {"kind", LineKindName(line.kind)},
                     {"port", line.path},
                     {"open", line.open},
                     {"fault", line.open ? nlohmann::json(nullptr) : nlohmann::json(line.fault)},
                     {"reconnects", line.reconnects},
                     {"exchanges_per_second", line.exchangesPerSecond},
                     {"devices", std::move(devices)}});
  }
  const BrokerView& b = plant.broker;
  std::string reason = Unhealthy(plant);
  return {{"gateway",
           {{"version", plant.version},
            {"started", IsoTime(plant.startedMs)},
            {"time", IsoTime(nowMs)},
            {"topic_prefix", plant.topicPrefix},
            {"healthy", reason.empty()},
            {"reason", reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(reason)},
            {"broker",
             {{"connected", b.connected},
              {"queued", b.queued},
              {"unacknowledged", b.unacknowledged},
              {"dropped", b.dropped},
              {"published", b.published}}}}},
          {"lines", std::move(lines)}};
}

nlohmann::json ExchangesJson(const DeviceView& device) {
  nlohmann::json list = nlohmann::json::array();
  for (const ExchangeView& e : device.exchanges) {
    ExchangeEvent event;
    event.timeMs = e.timeMs;
    event.tryNumber = e.tryNumber;
    event.request = e.tx.bytes();
    event.reply = e.rx.bytes();
    event.outcome = e.outcome;
    event.hostResult = e.hostResult;
    event.claimedAddress = e.claimedAddress;
    event.error = e.error;
    event.durationUs = e.durationUs;
    nlohmann::json j = runner::ExchangeJson(event);
    list.push_back(std::move(j));
  }
  return {{"device", device.name}, {"exchanges", std::move(list)}};
}

HttpHandler::HttpHandler(HttpAccess access, ViewSource source)
    : access_(std::move(access)),
      token_(std::make_shared<Token>()),
      metrics_(std::make_shared<MetricsCache>()),
      source_(std::move(source)) {
  token_->value = access_.token;
}

bool AcceptsGzip(std::string_view header) {
  // "gzip, deflate", "gzip;q=0.5", "*;q=0.1", "identity": codings by comma,
  // each with an optional weight, any case.
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semi));
    if (!StartsWithNoCase(coding, "gzip") && coding != "*") continue;
    if (coding.size() != (coding == "*" ? 1U : 4U)) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view weight = Trim(item.substr(semi + 1));
    if (!StartsWithNoCase(weight, "q=")) return true;
    weight.remove_prefix(2);
    // A weight of 0 (0, 0.0, 0.000) refuses the coding.
    return weight.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

std::optional<std::string> Gzip(std::string_view text) {
  z_stream z{};
  // 15 bits of window, +16: the gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  // zlib takes its input as non-const bytes and does not write them.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

HttpResponse HttpHandler::metrics(const HttpRequest& request) const {
  HttpResponse r;
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  // The answer depends on the request's Accept-Encoding: caches keep both.
  r.headers.emplace_back("Vary", "Accept-Encoding");
  const bool gzip = AcceptsGzip(Header(request, "Accept-Encoding"));
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(metrics_->mutex);
  MetricsCache& cache = *metrics_;
  if (!cache.built || now - cache.builtAt >= kMetricsFresh) {
    cache.text = MetricsText(source_(ViewDepth::Summary));
    cache.gzip.clear();
    cache.builtAt = now;
    cache.built = true;
  }
  if (gzip && cache.gzip.empty()) {
    if (auto packed = Gzip(cache.text)) cache.gzip = std::move(*packed);
  }
  if (gzip && !cache.gzip.empty()) {
    r.headers.emplace_back("Content-Encoding", "gzip");
    r.body = cache.gzip;
  } else {
    r.body = cache.text;
  }
  return r;
}

std::string HttpHandler::token() const {
  const std::lock_guard lock(token_->mutex);
  return token_->value;
}

void HttpHandler::setToken(std::string token) const {
  if (token.empty() || access_.token.empty()) return;
  const std::lock_guard lock(token_->mutex);
  token_->value = std::move(token);
}

bool HttpHandler::authorised(const HttpRequest& request) const {
  if (access_.token.empty()) return true;
  const std::string token = this->token();
  const std::string_view value = Trim(Header(request, "Authorization"));
  if (StartsWithNoCase(value, "Bearer ")) {
    return TokenMatches(Trim(value.substr(7)), token);
  }
  // A browser sends the token as the password of HTTP basic authentication,
  // under any user name.
  if (StartsWithNoCase(value, "Basic ")) {
    const auto decoded = DecodeBase64(Trim(value.substr(6)));
    if (!decoded) return false;
    const std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    return TokenMatches(std::string_view(*decoded).substr(colon + 1), token);
  }
  return false;
}

HttpResponse HttpHandler::route(const HttpRequest& request) const {
  if (access_.loopbackHostsOnly && !LoopbackHost(Header(request, "Host"))) {
    return Text(421,
                "this gateway answers to the loopback names only (localhost, 127.0.0.1, [::1])");
  }
  if (!authorised(request)) {
    HttpResponse r = Text(401, "a bearer token is required");
    r.headers.emplace_back("WWW-Authenticate", R"(Basic realm="qzhost", charset="UTF-8")");
    r.headers.emplace_back("WWW-Authenticate", R"(Bearer realm="qzhost")");
    return r;
  }
  const std::string& path = request.path;
  const bool known = path == "/" || path == "/metrics" || path == "/healthz" ||
                     path == "/api/plant" || path == "/api/exchanges";
  if (!known) return Text(404, "not found");
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = Text(405, "read-only: GET or HEAD");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  // Nothing here takes a body: one sent is refused rather than left unread.
  const std::string_view length = Trim(Header(request, "Content-Length"));
  if ((!length.empty() && length.find_first_not_of('0') != std::string_view::npos) ||
      !Header(request, "Transfer-Encoding").empty()) {
    return Text(413, "requests to this gateway carry no body");
  }
  if (path == "/") {
    HttpResponse r;
    r.contentType = "text/html; charset=utf-8";
    r.body = StatusPageHtml();
    return r;
  }
  if (path == "/metrics") return metrics(request);
  if (path == "/healthz") {
    const std::string reason = Unhealthy(source_(ViewDepth::Counters));
    return reason.empty() ? Text(200, "ok") : Text(503, reason);
  }
  if (path == "/api/plant") {
    return Json(PlantJson(source_(ViewDepth::Summary), SystemClock().wallMs()));
  }
  const auto device = QueryValue(request.query, "device");
  if (!device) return Text(400, "name the device: /api/exchanges?device=NAME");
  const PlantView plant = source_(ViewDepth::Exchanges);
  for (const LineView& line : plant.lines) {
    for (const DeviceView& d : line.devices) {
      if (d.name == *device) return Json(ExchangesJson(d));
    }
  }
  return Text(404, "no such device");
}

HttpResponse HttpHandler::handle(const HttpRequest& request) const {
  HttpResponse r;
  try {
    r = route(request);
  } catch (const std::exception&) {
    r = Text(500, "internal error");
  }
  // Nothing here is to be cached, framed by another site or read as another type.
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; script-src 'unsafe-inline'; style-src "
                         "'unsafe-inline'; connect-src 'self'; img-src data:; "
                         "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  return r;
}

}  // namespace qz::gateway
