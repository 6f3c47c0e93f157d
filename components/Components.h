// Every component of the package, in the order of the top-level list
// (QZ_COMPONENTS in CMakeLists.txt), for the tools and tests that walk them
// all: the type library generator, the registration checks, the COM tests.
// The definition is generated (components/CMakeLists.txt).
#pragma once

#include <span>

#include "frame/DevObj.h"

namespace qz {

[[nodiscard]] std::span<const ComponentIdentity* const> AllComponents();

}  // namespace qz
