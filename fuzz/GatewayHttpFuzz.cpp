// The gateway's HTTP window on any request, as the listener hands it over
// after parsing. Input: a first byte that chooses the access rules (a token
// or none, loopback names only or any), then lines: the method, the target
// (path and query), then header lines "Name: value".
//
// Handling never raises and never crashes; the status is one of those the
// window gives; a request without the token, when one is set, gets 401 and
// nothing of the plant; no answer holds the token; what answers 200 as JSON
// parses as JSON; every answer carries the headers that forbid caching and
// framing.
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "host/gateway/window/Http.h"

using namespace qz::gateway;

namespace {

constexpr std::string_view kToken = "fuzz-token-0123456789abcdef";

PlantView Plant() {
  PlantView p;
  p.version = "0.0.0";
  p.topicPrefix = "fuzz";
  LineView line;
  line.name = "bus \"1\"\n";
  line.open = true;
  DeviceView d;
  d.name = "回路 oven";
  d.channels = {{2, "回路1PV值"}, {1, "通讯状态"}};
  d.state = DeviceState::Offline;
  d.cause = "3 failed cycles in a row, last: no reply";
  d.record.emplace();
  d.record->cycle.number = 1;
  d.record->cycle.values = {qz::Value(20.5)};
  d.record->marks = {{qz::runner::Quality::Stale, 1'700'000'000'000}};
  d.lastGoodMs = 0;
  ExchangeView e;
  e.tx = {0x81, 0x81, 0x52};
  e.outcome = qz::ExchangeOutcome::NoParent;
  e.error = "line gone";
  d.exchanges.push_back(e);
  line.devices.push_back(d);
  DeviceView empty;
  empty.name = "x";
  line.devices.push_back(empty);
  p.lines.push_back(line);
  return p;
}

std::string_view NextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const PlantView plant = Plant();
  const bool withToken = (data[0] & 1) != 0;
  const bool loopbackOnly = (data[0] & 2) != 0;
  const HttpHandler handler(
      HttpAccess{withToken ? std::string(kToken) : std::string(), loopbackOnly},
      [](ViewDepth) { return plant; });
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  HttpRequest request;
  request.method = NextLine(rest);
  const std::string_view target = NextLine(rest);
  const std::size_t q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string_view::npos) request.query = target.substr(q + 1);
  bool authorised = false;
  while (!rest.empty()) {
    const std::string_view line = NextLine(rest);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(line.substr(0, colon), value);
    if (value.find(kToken) != std::string_view::npos) authorised = true;
  }
  const HttpResponse r = handler.handle(request);

  static const std::set<int> kStatuses = {200, 400, 401, 404, 405, 413, 421, 503};
  if (kStatuses.count(r.status) == 0) __builtin_trap();
  // Without the token anywhere in the request (in clear or in base64 basic
  // authentication, which the fuzzer may find), nothing passes: 401, or 421
  // for a name that is not the loopback's.
  if (withToken && r.status != 401 && r.status != 421 && !authorised) {
    bool basic = false;
    for (const auto& [name, value] : request.headers) {
      std::string lower = value;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("basic") != std::string::npos) basic = true;
    }
    if (!basic) __builtin_trap();
  }
  if (withToken && r.body.find(kToken) != std::string::npos) __builtin_trap();
  if (r.status == 200 && r.contentType == "application/json" && !nlohmann::json::accept(r.body)) {
    __builtin_trap();
  }
  bool noStore = false;
  bool policy = false;
  for (const auto& [name, value] : r.headers) {
    noStore = noStore || (name == "Cache-Control" && value == "no-store");
    policy = policy || name == "Content-Security-Policy";
  }
  if (!noStore || !policy) __builtin_trap();
  return 0;
}
