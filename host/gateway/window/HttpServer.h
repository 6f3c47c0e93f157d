// The listener of the gateway's HTTP window: a thread per connection (up to
// a few dozen at once) that reads HTTP/1.1 requests with size limits, a
// deadline for each request's whole head and idle timeouts, hands them to an
// HttpHandler and writes its answer. Nothing here touches a line: the
// handler reads copies of the plant's state.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host/gateway/Log.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/PlantChange.h"
#include "host/gateway/poll/LineWorker.h"
#include "host/gateway/session/Mqtt.h"
#include "host/gateway/window/Http.h"

namespace qz::gateway {

class HttpServer final : public FollowsReload {
 public:
  HttpServer(const HttpSpec& spec, HttpHandler handler, Log& log);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds the address and serves in the background. Raises
  // std::runtime_error when the address cannot be bound.
  void start();
  // Stops accepting, ends the requests under way and joins the threads.
  void stop();
  // The bearer token from now on (a reload read its file again).
  void setToken(std::string token);
  // A reload: the token it read, if any, from now on.
  void reload(const GatewayConfig& next, const PlantChange& change) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The window on a running gateway as [http] configures it, not started yet;
// none when it is turned off. Its views copy what `client` and `workers`
// show, which must outlive it; `workersLock` is held shared while the lines
// are read (a reload swaps them under it). Raises std::runtime_error when the token file
// cannot be read.
std::unique_ptr<HttpServer> OpenWindow(const GatewayConfig& config, MqttClient& client,
                                       const std::vector<std::unique_ptr<LineWorker>>& workers,
                                       std::shared_mutex& workersLock, Log& log);

}  // namespace qz::gateway
