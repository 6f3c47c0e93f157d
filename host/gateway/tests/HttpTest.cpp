// The gateway's HTTP window without sockets: the answer to each kind of
// request, the token and the loopback names, the parts of a request read by
// hand (query values, base64), the metrics' escaping and the plant's JSON.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "host/gateway/config/Config.h"
#include "host/gateway/window/Http.h"
#include "host/gateway/window/Metrics.h"
#include "host/runner/TraceView.h"

namespace qz::gateway {
namespace {

// Builds a small PlantView by hand, serves it to an HttpHandler through a callback, and compares
// status, headers and body with fixed expectations. The remaining tests call the metrics writer,
// the LineWatch recorder, the request parsing helpers and the config parser directly. Literals set
// in the sample plant, such as latencies, the fault text and device names, come back in the
// expected JSON, metrics and health answers, so changing one means changing the other. Tests share
// no mutable state: handlers and watches are built afresh inside the test that uses them.
constexpr const char* kToken = "s3cret-token-0123456789";

// A plant of one line with two devices: "oven" online with a record,
// "kiln \"2\"" offline with a cause (a name that needs escaping).
PlantView Plant(bool brokerUp = true, bool lineOpen = true) {
  PlantView p;
  p.version = "1.2.3";
  p.startedMs = 1'700'000'000'000;
  p.topicPrefix = "plant/a";
  p.broker.connected = brokerUp;
  p.broker.published = 7;
  LineView line;
  line.name = "bus";
  line.kind = LineKind::Serial;
  line.path = "/dev/ttyS0";
  line.open = lineOpen;
  line.fault = lineOpen ? "" : "cannot open: gone";
  DeviceView oven;
  oven.name = "oven";
  oven.address = 1;
  oven.loops = 2;
  oven.channels = {{2, "回路1PV值"}};
  oven.state = DeviceState::Online;
  oven.hasLink = true;
  oven.link.exchanges = 10;
  oven.link.successes = 9;
  oven.link.failures[OutcomeIndex(ExchangeOutcome::HostResult)] = 1;
  oven.latency.record(0.003);
  oven.latency.record(0.2);
  oven.record.emplace();
  oven.record->seq = 3;
  oven.record->timeMs = 1'700'000'100'000;
  oven.record->cycle.number = 4;
  oven.record->cycle.values = {Value(20.5)};
  oven.lastGoodMs = 1'700'000'100'000;
  ExchangeView e;
  e.timeMs = 1'700'000'100'000;
  e.tx = {0x81, 0x81};
  e.rx = {0x10};
  oven.exchanges.push_back(e);
  DeviceView kiln;
  kiln.name = "kiln \"2\"";
  kiln.kind = runner::DeviceKind::Qz46;
  kiln.address = 3;
  kiln.state = DeviceState::Offline;
  kiln.cause = "3 failed cycles in a row, last: no reply";
  line.devices = {oven, kiln};
  p.lines.push_back(line);
  return p;
}

// The plant is captured by value, so the handler can outlive the temporary passed in.
HttpHandler Handler(const std::string& token, bool loopbackOnly, PlantView plant = Plant()) {
  return HttpHandler(HttpAccess{token, loopbackOnly}, [plant](ViewDepth depth) {
    PlantView copy = plant;
    // A summary drops the exchanges, as LineWatch does, so the exchanges request can show "81 81"
    // only if the handler asks for the deeper view.
    if (depth == ViewDepth::Summary) {
      for (auto& l : copy.lines) {
        for (auto& d : l.devices) d.exchanges.clear();
      }
    }
    return copy;
  });
}

// The default Host is a loopback address with a port, which passes a loopback-only handler.
// Passing {} replaces that default with no headers at all, and this is how the missing Host case
// is made.
HttpRequest Get(std::string path, std::string query = {},
                std::vector<std::pair<std::string, std::string>> headers = {
                    {"Host", "127.0.0.1:9780"}}) {
  return {"GET", std::move(path), std::move(query), std::move(headers)};
}

// Compares names exactly, including case, and returns the first match. An absent header and an
// empty one both give "".
std::string HeaderOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

TEST(HttpHandler, AnswersEachRequestWithItsStatus) {
  // No token and loopback only: requests need no Authorization here, but their Host is checked.
  const HttpHandler h = Handler("", true);
  struct Case {
    HttpRequest request;
    int status;
    // Empty means the content type is not compared for this case.
    std::string type;
  };
  // Some rows fix which check wins. A POST with a body gets 405 rather than 413, so the method is
  // judged before the body. A device that is missing or badly encoded gets 400, while a
  // well-formed unknown name gets 404. Host matches whatever the case of its name or value, and a
  // Content-Length of 0 counts as no body.
  const std::vector<Case> cases = {
      {Get("/"), 200, "text/html; charset=utf-8"},
      {Get("/metrics"), 200, "text/plain; version=0.0.4; charset=utf-8"},
      {Get("/healthz"), 200, "text/plain; charset=utf-8"},
      {Get("/api/plant"), 200, "application/json"},
      {Get("/api/exchanges", "device=oven"), 200, "application/json"},
      {Get("/api/exchanges", "device=nobody"), 404, ""},
      {Get("/api/exchanges"), 400, ""},
      {Get("/api/exchanges", "device=%zz"), 400, ""},
      {Get("/nowhere"), 404, ""},
      {Get("/metrics/"), 404, ""},
      {Get("/../etc/passwd"), 404, ""},
      {Get(""), 404, ""},
      {{"HEAD", "/metrics", "", {{"Host", "localhost"}}}, 200, ""},
      {{"POST", "/metrics", "", {{"Host", "localhost"}}}, 405, ""},
      {{"DELETE", "/api/plant", "", {{"Host", "[::1]:9780"}}}, 405, ""},
      // A page elsewhere whose name was made to lead to 127.0.0.1.
      {Get("/api/plant", "", {{"Host", "evil.example:9780"}}), 421, ""},
      {Get("/api/plant", "", {}), 421, ""},
      {Get("/api/plant", "", {{"host", "LOCALHOST:1"}}), 200, ""},
      {Get("/metrics", "", {{"Host", "localhost"}, {"Content-Length", "5"}}), 413, ""},
      {Get("/metrics", "", {{"Host", "localhost"}, {"Content-Length", "0"}}), 200, ""},
      {Get("/metrics", "", {{"Host", "localhost"}, {"Transfer-Encoding", "chunked"}}), 413, ""},
      {{"POST", "/metrics", "", {{"Host", "localhost"}, {"Content-Length", "5"}}}, 405, ""},
  };
  for (const Case& c : cases) {
    const HttpResponse r = h.handle(c.request);
    EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.path << "?"
                                  << c.request.query;
    if (!c.type.empty()) {
      EXPECT_EQ(r.contentType, c.type) << c.request.path;
    }
    // Checked for refusals as well as successes, so early error returns need these headers too.
    EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-store");
    EXPECT_FALSE(HeaderOf(r, "Content-Security-Policy").empty());
    if (c.status == 405) {
      EXPECT_EQ(HeaderOf(r, "Allow"), "GET, HEAD");
    }
  }
}

TEST(HttpHandler, TokenIsRequiredOnEveryPathAndNeverEchoed) {
  // Not limited to loopback, so the Host plant.example is accepted and the token alone decides.
  const HttpHandler h = Handler(kToken, false);
  const std::string basic = "Basic " + std::string("b3BlcmF0b3I6czNjcmV0LXRva2VuLTAxMjM0NTY3ODk=");
  struct Case {
    std::string authorization;
    int status;
  };
  // The near misses are one character too many, the first one missing, and a last digit changed at
  // equal length. The accepted rows show that the scheme's case and extra spaces around the token
  // don't matter.
  const std::vector<Case> cases = {
      {"", 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {std::string("Bearer ") + kToken + "x", 401},
      {std::string("Bearer ") + std::string(kToken).substr(1), 401},
      {"Bearer s3cret-token-0123456788", 401},
      {std::string("Token ") + kToken, 401},
      {"Basic !!!", 401},
      {"Basic b3BlcmF0b3I=", 401},  // "operator": no password
      {std::string("Bearer ") + kToken, 200},
      {std::string("bearer  ") + kToken + " ", 200},
      {basic, 200},  // operator:<token>, as a browser sends it
  };
  for (const std::string path : {"/", "/metrics", "/healthz", "/api/plant", "/nowhere"}) {
    for (const Case& c : cases) {
      std::vector<std::pair<std::string, std::string>> headers = {{"Host", "plant.example"}};
      // An empty entry sends no header at all, rather than a blank one.
      if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
      const HttpResponse r = h.handle(Get(path, "", headers));
      // An unknown path answers 404 only once the credentials are right; without them it gives 401
      // like the others, so the token check has to come before routing.
      const int expected = c.status == 200 && path == "/nowhere" ? 404 : c.status;
      EXPECT_EQ(r.status, expected) << path << " with '" << c.authorization << "'";
      EXPECT_EQ(r.body.find(kToken), std::string::npos);
      if (r.status == 401) {
        EXPECT_FALSE(HeaderOf(r, "WWW-Authenticate").empty());
      }
    }
  }
}

TEST(HttpHandler, HealthNamesTheFirstReason) {
  EXPECT_EQ(Handler("", true).handle(Get("/healthz")).body, "ok\n");
  const HttpResponse broker = Handler("", true, Plant(false)).handle(Get("/healthz"));
  EXPECT_EQ(broker.status, 503);
  EXPECT_EQ(broker.body, "broker not connected\n");
  const HttpResponse line = Handler("", true, Plant(true, false)).handle(Get("/healthz"));
  EXPECT_EQ(line.status, 503);
  EXPECT_EQ(line.body, "line bus port down: cannot open: gone\n");
  // The line worker's own causes name the line: said once.
  struct Case {
    std::string fault;
    std::string body;
  };
  const Case cases[] = {
      {"line bus cannot be opened: /dev/ttyS0: cannot open: No such file or directory",
       "line bus cannot be opened: /dev/ttyS0: cannot open: No such file or directory\n"},
      {"line bus lost: the port went away", "line bus lost: the port went away\n"},
      {"line busy cannot be opened: x", "line bus port down: line busy cannot be opened: x\n"},
  };
  for (const Case& c : cases) {
    PlantView plant = Plant(true, false);
    plant.lines.front().fault = c.fault;
    EXPECT_EQ(Handler("", true, plant).handle(Get("/healthz")).body, c.body);
  }
}

// With [http] offline_devices_allowed, more offline devices than that make
// the gateway unhealthy; without it, devices are not judged (as ever).
TEST(HttpHandler, HealthJudgesOfflineDevicesOnlyWhenAsked) {
  PlantView plant = Plant();  // oven online, kiln offline
  EXPECT_EQ(Handler("", true, plant).handle(Get("/healthz")).status, 200);
  plant.offlineDevicesAllowed = 1;
  EXPECT_EQ(Handler("", true, plant).handle(Get("/healthz")).status, 200);
  plant.offlineDevicesAllowed = 0;
  const HttpResponse r = Handler("", true, plant).handle(Get("/healthz"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "1 device offline, more than the 0 allowed: kiln \"2\"\n");
  EXPECT_EQ(nlohmann::json::parse(
                Handler("", true, plant).handle(Get("/api/plant")).body)["gateway"]["healthy"],
            false);
}

// An exchange has one shape: the window's list of a device's exchanges
// carries each as a JSON Lines trace does, less what names the device.
TEST(HttpHandler, ExchangesHaveTheTraceShape) {
  const auto x =
      nlohmann::json::parse(Handler("", true).handle(Get("/api/exchanges", "device=oven")).body);
  const std::uint8_t tx[] = {0x81, 0x81};
  const std::uint8_t rx[] = {0x10};
  ExchangeEvent e;
  e.timeMs = 1'700'000'100'000;
  e.device = "oven";
  e.address = 1;
  e.request = tx;
  e.reply = rx;
  std::ostringstream trace;
  runner::TraceView(trace, runner::TraceFormat::Jsonl, false).exchange(e);
  nlohmann::json line = nlohmann::json::parse(trace.str());
  for (const char* naming : {"kind", "device", "address"}) line.erase(naming);
  EXPECT_EQ(x["exchanges"][0], line);
}

TEST(HttpHandler, PlantJsonCarriesRecordsAndStatesAsPublished) {
  const HttpResponse r = Handler("", true).handle(Get("/api/plant"));
  const auto j = nlohmann::json::parse(r.body);
  const auto& oven = j["lines"][0]["devices"][0];
  // Both sides are compared as parsed JSON, so key order and spacing don't matter, only content.
  EXPECT_EQ(oven["state"], nlohmann::json::parse(OnlineMessage()));
  EXPECT_EQ(oven["record"]["channels"]["回路1PV值"], 20.5);
  EXPECT_EQ(oven["channels"][0]["name"], "回路1PV值");
  EXPECT_EQ(oven["stats"]["failures"]["host-result"], 1);
  const auto& kiln = j["lines"][0]["devices"][1];
  EXPECT_EQ(kiln["state"],
            nlohmann::json::parse(OfflineMessage("3 failed cycles in a row, last: no reply")));
  EXPECT_TRUE(kiln["record"].is_null());
  EXPECT_TRUE(kiln["last_good"].is_null());
  EXPECT_EQ(j["gateway"]["broker"]["published"], 7);
  const auto x =
      nlohmann::json::parse(Handler("", true).handle(Get("/api/exchanges", "device=oven")).body);
  EXPECT_EQ(x["exchanges"][0]["tx"], "81 81");
  EXPECT_EQ(x["exchanges"][0]["outcome"], "ok");
  // The device's name percent-encoded, as the page sends it.
  const HttpResponse k =
      Handler("", true).handle(Get("/api/exchanges", "x=1&device=kiln%20%222%22"));
  // Found only if the unrelated x parameter is skipped and %20 and %22 decode to the space and
  // quotes of kiln "2"; an undecoded name would match no device and give 404.
  EXPECT_EQ(k.status, 200);
}

TEST(Metrics, EscapesLabelsAndCumulatesBuckets) {
  const std::string text = MetricsText(Plant());
  EXPECT_NE(
      text.find(
          R"(qz_device_exchanges_total{line="bus",device="oven",kind="qz34m",address="1"} 10)"),
      std::string::npos);
  EXPECT_NE(text.find(R"(device="kiln \"2\"")"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"(qz_device_exchange_duration_seconds_bucket{line="bus",device="oven",kind="qz34m",address="1",le="0.005"} 1)"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"(qz_device_exchange_duration_seconds_bucket{line="bus",device="oven",kind="qz34m",address="1",le="0.25"} 2)"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"(qz_device_exchange_duration_seconds_bucket{line="bus",device="oven",kind="qz34m",address="1",le="+Inf"} 2)"),
      std::string::npos);
  // An offline device keeps its series with value 0 instead of disappearing.
  EXPECT_NE(
      text.find(
          "qz_device_online{line=\"bus\",device=\"kiln \\\"2\\\"\",kind=\"qz46\",address=\"3\"} 0"),
      std::string::npos);
  EXPECT_NE(text.find("qz_build_info{version=\"1.2.3\"} 1"), std::string::npos);
  // Backslash, quote and newline each become a two-character escape, so the real line break in the
  // input comes out as a backslash followed by n.
  EXPECT_EQ(LabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

// One build of the metrics answers the scrapes within a second of it; a
// scraper that takes gzip gets the same text compressed (read back with the
// format's own inflater), one that does not, or refuses it, the text.
TEST(Metrics, OneBuildASecondSharedAndGzippedWhenAsked) {
  int builds = 0;
  const HttpHandler handler(HttpAccess{"", false}, [&builds](ViewDepth) {
    ++builds;
    return Plant();
  });
  const auto get = [&](const char* acceptEncoding) {
    HttpRequest request{"GET", "/metrics", "", {}};
    if (acceptEncoding != nullptr) request.headers.emplace_back("Accept-Encoding", acceptEncoding);
    return handler.handle(request);
  };
  const auto encoding = [](const HttpResponse& r) {
    for (const auto& [name, value] : r.headers) {
      if (name == "Content-Encoding") return value;
    }
    return std::string();
  };
  const HttpResponse plain = get(nullptr);
  EXPECT_EQ(plain.body, MetricsText(Plant()));
  EXPECT_EQ(encoding(plain), "");
  const HttpResponse packed = get("gzip, deflate");
  EXPECT_EQ(encoding(packed), "gzip");
  EXPECT_EQ(builds, 1) << "the scrapes within a second share one build";
  // Inflated as any client inflates it (zlib's gzip decoding, window 15 + 16).
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string inflated(plain.body.size() + 16, '\0');
  std::string in = packed.body;
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(inflated.data());
  z.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflated.resize(inflated.size() - z.avail_out);
  inflateEnd(&z);
  EXPECT_EQ(inflated, plain.body);
  EXPECT_LT(packed.body.size(), plain.body.size());

  const struct {
    const char* header;
    bool gzip;
  } cases[] = {{"gzip", true},
               {"GZIP;q=0.5", true},
               {"identity, *;q=0.1", true},
               {"gzip;q=0", false},
               {"gzip;q=0.000", false},
               {"deflate, br", false},
               {"gzipx", false},
               {"", false},
               {" x-gzip ", false}};
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

TEST(LineWatch, KeepsTheNewestExchangesOldestFirstAndTimesEvery) {
  LineSpec spec;
  spec.name = "bus";
  // Two devices, so that exchanges traced on index 0 can be shown not to leak into index 1.
  spec.devices.resize(2);
  spec.devices[0].name = "a";
  spec.devices[1].name = "b";
  LineWatch watch(spec);
  // A new watch counts as closed until opened() is called.
  EXPECT_FALSE(watch.view(ViewDepth::Summary).open);
  watch.opened();
  const std::vector<std::uint8_t> request = {0x81, 0x81, 0x52, 0x0f, 0, 0, 0x53, 0x0f};
  std::vector<std::uint8_t> reply(40, 0xab);  // longer than any frame: kept cut short
  // Times run from 1000 to 1039. Only the last exchange is slow and failed, which makes the newest
  // entry recognisable afterwards.
  for (int i = 0; i < 40; ++i) {
    ExchangeEvent e;
    e.timeMs = 1000 + i;
    e.request = request;
    e.reply = reply;
    e.durationUs = i < 39 ? 2000 : 3'000'000;
    e.outcome = i == 39 ? ExchangeOutcome::NoParent : ExchangeOutcome::Ok;
    e.error = i == 39 ? "line gone" : "";
    watch.trace(0).exchange(e);
  }
  const LineView summary = watch.view(ViewDepth::Summary);
  EXPECT_TRUE(summary.open);
  EXPECT_TRUE(summary.devices[0].exchanges.empty());
  // The histogram counts all 40 exchanges, though the list of exchanges keeps only the newest.
  EXPECT_EQ(summary.devices[0].latency.count(), 40U);
  // These buckets hold separate counts, 39 and 1, unlike the cumulative ones in the metrics text.
  EXPECT_EQ(summary.devices[0].latency.buckets()[1], 39U);  // 2 ms: above 1 ms, up to 2.5 ms
  EXPECT_EQ(summary.devices[0].latency.buckets()[11], 1U);  // 3 s: above 2.5 s, up to 5 s
  const LineView full = watch.view(ViewDepth::Exchanges);
  const auto& kept = full.devices[0].exchanges;
  // Asserted, not just expected, because front() and back() below need a non-empty list.
  ASSERT_EQ(kept.size(), kExchangesKept);
  // The oldest entry kept: with a limit of 10, for example, it would be 1030, leaving 1030 to
  // 1039.
  EXPECT_EQ(kept.front().timeMs, 1000 + 40 - static_cast<std::int64_t>(kExchangesKept));
  EXPECT_EQ(kept.back().timeMs, 1039);
  EXPECT_EQ(kept.back().error, "line gone");
  EXPECT_EQ(kept.back().rx.bytes().size(), FrameBytes::kKept);
  // The eight-byte request fits, so it must come back unchanged, while the 40-byte reply is cut to
  // kKept.
  EXPECT_EQ(std::vector<std::uint8_t>(kept[0].tx.bytes().begin(), kept[0].tx.bytes().end()),
            request);
  EXPECT_TRUE(full.devices[1].exchanges.empty());
  watch.closed("port gone");
  watch.opened();
  // The first opened() is not a reconnect; only the one after closed() counts.
  EXPECT_EQ(watch.view(ViewDepth::Summary).reconnects, 1U);
}

TEST(HttpParts, QueryBase64AndLoopbackNames) {
  // The escaped bytes are joined into one UTF-8 character, and a plus sign becomes a space.
  EXPECT_EQ(QueryValue("a=1&device=%E5%9B%9E+x", "device"), "回 x");
  // A key without "=" is present with an empty value, which differs from the nullopt given for an
  // absent key or a broken escape.
  EXPECT_EQ(QueryValue("device", "device"), "");
  EXPECT_EQ(QueryValue("device=%4", "device"), std::nullopt);
  EXPECT_EQ(QueryValue("devices=1", "device"), std::nullopt);
  EXPECT_EQ(DecodeBase64("YTpi"), "a:b");
  EXPECT_EQ(DecodeBase64("YTpiYw=="), "a:bc");
  // One base64 character carries only six bits, too few for a byte.
  EXPECT_EQ(DecodeBase64("Y"), std::nullopt);
  EXPECT_EQ(DecodeBase64("YT*i"), std::nullopt);
  for (const char* yes :
       {"localhost", "localhost:80", "127.0.0.1", "127.1.2.3:9780", "[::1]", "[::1]:1"}) {
    EXPECT_TRUE(LoopbackHost(yes)) << yes;
  }
  // The whole name must match: trailing text, an octet over 255, fewer than four octets, or a
  // colon without a numeric port all disqualify it.
  for (const char* no : {"", "localhost.evil", "127.0.0.1.evil", "127.0.0.256", "127.0.0", "[::2]",
                         "[::1]x", "10.0.0.1", "127.0.0.1:", "127.0.0.1:abc", "evil:127.0.0.1"}) {
    EXPECT_FALSE(LoopbackHost(no)) << no;
  }
  EXPECT_TRUE(TokenMatches(kToken, kToken));
  EXPECT_FALSE(TokenMatches("", kToken));
  EXPECT_FALSE(TokenMatches(kToken, ""));
}

TEST(HttpConfig, ListenAndTokenRules) {
  // The [http] text is placed between these two pieces; the line part begins with a newline and
  // its own table header, which ends the section before it.
  const std::string head = "[broker]\ntopic_prefix = \"p\"\n";
  const std::string line =
      "\n[[line]]\nname = \"l\"\nsim = true\n[[line.device]]\nname = \"d\"\nkind = \"qz34m\"\n";
  struct Case {
    std::string http;
    std::string error;  // empty: accepted
  };
  // An address open to other hosts needs a token file or an explicit allow_unauthenticated, while
  // loopback needs neither. An IPv6 address must be in brackets, and port 0 is refused.
  const std::vector<Case> cases = {
      {"", ""},
      {"[http]\nlisten = \"\"\n", ""},
      {"[http]\nlisten = \"[::1]:8080\"\n", ""},
      {"[http]\nlisten = \"0.0.0.0:9780\"\n", "needs 'token_file'"},
      {"[http]\nlisten = \"0.0.0.0:9780\"\nallow_unauthenticated = true\n", ""},
      {"[http]\nlisten = \"127.0.0.1\"\n", "'listen' must be address:port"},
      {"[http]\nlisten = \"127.0.0.1:0\"\n", "'listen' must be address:port"},
      {"[http]\nlisten = \"::1:80\"\n", "'listen' must be address:port"},
      {"[http]\nlisten = \"a b:80\"\n", "'listen' must be address:port"},
      {"[http]\nlisten = \"0.0.0.0:80\"\ntoken_file = \"/nonexistent/token\"\n", "cannot read"},
      {"[http]\nport = 80\n", "unknown key 'port' in [http]"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = ParseConfig(head + c.http + line, "plant.toml");
    if (c.error.empty()) {
      EXPECT_TRUE(r.config.has_value()) << c.http << (r.errors.empty() ? "" : r.errors[0]);
    } else {
      // Stops the test if the config was accepted, since errors[0] is read next.
      ASSERT_FALSE(r.config.has_value()) << c.http;
      EXPECT_NE(r.errors[0].find(c.error), std::string::npos) << r.errors[0];
    }
  }
  // With no [http] section at all, the defaults apply, and the plan text must state the same
  // address.
  const ConfigResult d = ParseConfig(head + line, "plant.toml");
  ASSERT_TRUE(d.config);
  EXPECT_EQ(d.config->http.host, "127.0.0.1");
  EXPECT_EQ(d.config->http.port, 9780);
  EXPECT_TRUE(d.config->http.loopback());
  EXPECT_NE(PlanText(*d.config).find("http 127.0.0.1:9780 read-only, loopback only"),
            std::string::npos);
}

}  // namespace
}  // namespace qz::gateway
