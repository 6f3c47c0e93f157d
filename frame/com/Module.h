// What keeps a server module loaded: its live objects and locks. Windows only.
#pragma once

#include <atomic>

namespace qz::com {

// Objects and locks alive in this module, for DllCanUnloadNow.
std::atomic<long>& ModuleCount();

}  // namespace qz::com
