// Writing and removing registry rows under HKEY_CLASSES_ROOT. Windows only.
#pragma once

#include <string>
#include <vector>

#include "frame/com/Registration.h"
#include "frame/com/Text.h"

namespace qz::com {

// Writes a text value under HKEY_CLASSES_ROOT\<path>, creating the key
// (`valueName` nullptr: the key's default value). Registration's one writer.
LONG SetClassesKey(const std::wstring& path, const wchar_t* valueName, const std::wstring& value);

// Writes `rows` in order; stops at the first failure and returns its code.
LONG WriteRows(const std::vector<RegistryRow>& rows);

// Removes each of `roots` with everything beneath; a key that is not there
// is no failure. Returns whether every one is gone.
bool DeleteTrees(const std::vector<std::string>& roots);

}  // namespace qz::com
