// The gateway's status page: one self-contained HTML document (its style and
// script inline, nothing fetched from anywhere but this gateway's own
// /api/plant and /api/exchanges) that lists every line and device with its
// state, last values and their quality, the age of its last good reply,
// failures and latency, refreshed every second. A device's row opens its
// recent exchanges.
#pragma once

#include <string>

namespace qz::gateway {

[[nodiscard]] const std::string& StatusPageHtml();

}  // namespace qz::gateway
