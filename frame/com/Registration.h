// The registry entries of a component's self-registration as a table of
// rows: DllRegisterServer writes them in order, DllUnregisterServer removes
// the trees they lie in, and the registration checks read them (through
// `qztlbgen --registration`). The type library registers its own entries.
// Portable: the rows are text; the platform writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/DevObj.h"

namespace qz::com {

struct RegistryRow {
  std::string key;        // under HKEY_CLASSES_ROOT
  std::string valueName;  // empty: the key's default value
  std::string value;
};

// The rows of component `c` served from the library file `modulePath`.
[[nodiscard]] std::vector<RegistryRow> RegistrationRows(const ComponentIdentity& c,
                                                        std::string_view modulePath);

// The keys of `rows` that lie under no other key of `rows`: removing them
// with everything beneath removes every row.
[[nodiscard]] std::vector<std::string> RegistrationRoots(const std::vector<RegistryRow>& rows);

}  // namespace qz::com
