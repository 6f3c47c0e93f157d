/*
 * Applies registration rows to HKEY_CLASSES_ROOT and removes them again. Writing stops at the
 * first failure and leaves the earlier rows in place, while removal tries each root even after one
 * has failed.
 */
#include "frame/com/Registry.h"

namespace qz::com {

LONG SetClassesKey(const std::wstring& path, const wchar_t* valueName, const std::wstring& value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The size is in bytes and includes the terminating null: a value of three characters takes (3 +
  // 1) * 2 = 8.
  rc = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc;
}

LONG WriteRows(const std::vector<RegistryRow>& rows) {
  for (const RegistryRow& row : rows) {
    const std::wstring name = Wide(row.valueName);
    const LONG rc = SetClassesKey(Wide(row.key), row.valueName.empty() ? nullptr : name.c_str(),
                                  Wide(row.value));
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

bool DeleteTrees(const std::vector<std::string>& roots) {
  bool ok = true;
  for (const std::string& root : roots) {
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, Wide(root).c_str());
    ok = ok && (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND);
  }
  return ok;
}

}  // namespace qz::com
