/*
 * Builds a component's registration as plain text rows and works out which keys must be removed to
 * undo it. Both come from the same table, so a row added beneath an existing key needs no change
 * to the removal. Keys are compared without regard to ASCII case.
 */
#include "frame/com/Registration.h"

#include <algorithm>

namespace qz::com {

std::vector<RegistryRow> RegistrationRows(const ComponentIdentity& c, std::string_view modulePath) {
  const std::string clsid = "CLSID\\" + c.coclass.toString();
  const std::string progId(c.progId);
  const std::string version = std::to_string(c.versionMajor) + "." + std::to_string(c.versionMinor);
  return {
      {clsid, {}, progId},
      {clsid + "\\InprocServer32", {}, std::string(modulePath)},
      {clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {clsid + "\\ProgID", {}, progId},
      {clsid + "\\TypeLib", {}, c.library.toString()},
      {clsid + "\\VERSION", {}, version},
      {progId, {}, progId},
      {progId + "\\CLSID", {}, c.coclass.toString()},
  };
}

namespace {

// Keys compare as the registry does: without regard to case (ASCII).
bool SameKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    return lower(x) == lower(y);
  });
}

bool Beneath(std::string_view key, std::string_view parent) {
  // The backslash check keeps siblings apart: "A\BC" does not lie beneath "A\B", while "A\B\C"
  // does. A key is not beneath itself, because it must be longer than its parent.
  return key.size() > parent.size() && key[parent.size()] == '\\' &&
         SameKey(key.substr(0, parent.size()), parent);
}

}  // namespace

std::vector<std::string> RegistrationRoots(const std::vector<RegistryRow>& rows) {
  std::vector<std::string> roots;
  for (const RegistryRow& row : rows) {
    const bool under = std::any_of(rows.begin(), rows.end(), [&](const RegistryRow& other) {
      return Beneath(row.key, other.key);
    });
    const bool listed = std::any_of(roots.begin(), roots.end(),
                                    [&](const std::string& r) { return SameKey(r, row.key); });
    // For the rows built above this leaves two roots, the coclass key under CLSID and the ProgID
    // key. The bare "CLSID" key is no row, so it is not listed for removal.
    if (!under && !listed) roots.push_back(row.key);
  }
  return roots;
}

}  // namespace qz::com
