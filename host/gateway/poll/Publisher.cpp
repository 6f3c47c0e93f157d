#include "host/gateway/poll/Publisher.h"

#include <chrono>

namespace qz::gateway {

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qz::gateway
