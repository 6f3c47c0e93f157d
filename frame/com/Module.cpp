/*
 * Holds the module's single count in a function-local static, starting at zero.
 */
#include "frame/com/Module.h"

namespace qz::com {

std::atomic<long>& ModuleCount() {
  static std::atomic<long> count{0};
  return count;
}

}  // namespace qz::com
