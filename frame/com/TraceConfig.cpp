/*
 * Decides whether a device gets a trace and sets it up. AttachDllTrace reads the settings for a
 * library name, takes the shared file for the path found and hands both device and file to a
 * DeviceTrace; when no path is found or a step throws, it returns null. The list of open files
 * keeps weak references under one mutex, so it never keeps a file alive by itself, and a path
 * whose file has expired gets a new one on the next request.
 */
#include "frame/com/TraceConfig.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frame/DevObj.h"
#include "frame/com/Convert.h"

namespace qz::com {

namespace {

// An environment variable; nothing when unset or empty.
std::optional<std::wstring> Environment(const wchar_t* name) {
  std::wstring value(256, L'\0');
  // The variable can grow between two calls, so the buffer is resized and the read repeated, at
  // most four times. On success n leaves out the terminating zero and is therefore below the
  // buffer size.
  for (int round = 0; round < 4; ++round) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
  return std::nullopt;
}

// A text value of the key; REG_EXPAND_SZ comes with its variables expanded
// (the system expands it and then counts it as REG_SZ). Nothing when missing,
// empty or not text.
std::optional<std::wstring> RegistryText(HKEY root, const std::wstring& key, const wchar_t* name) {
  DWORD bytes = 0;
  const DWORD flags = RRF_RT_REG_SZ;
  for (int round = 0; round < 4; ++round) {
    if (RegGetValueW(root, key.c_str(), name, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // One character more than reported, so the buffer holds a zero even when the stored text has
    // no terminator.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LSTATUS status =
        RegGetValueW(root, key.c_str(), name, flags, nullptr, value.data(), &got);
    if (status == ERROR_MORE_DATA) {
      bytes = got;
      continue;  // changed in between
    }
    if (status != ERROR_SUCCESS) return std::nullopt;
    // got counts bytes and includes the terminator; the text is cut at the first zero within that
    // count.
    value.resize(wcsnlen(value.c_str(), got / sizeof(wchar_t)));
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A size as text; a character outside ASCII makes it invalid like any other
// non-digit.
std::uint32_t ParseWideKB(const std::wstring& text) {
  std::string narrow;
  // The replacement keeps the length and puts a non-digit in place, where a plain narrowing cast
  // could turn a wide character into a valid digit.
  for (const wchar_t c : text) narrow += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
  return ParseTraceMaxKB(narrow);
}

// A size value of the key: a REG_DWORD, or text of digits.
std::optional<std::uint32_t> RegistryKB(HKEY root, const std::wstring& key, const wchar_t* name) {
  DWORD number = 0;
  DWORD bytes = sizeof number;
  // A value of another type makes this call fail, and the text form is tried next. Any non-empty
  // text yields a result, so a malformed size in the user's key still ends the search before the
  // machine's key.
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &number, &bytes) ==
      ERROR_SUCCESS) {
    return ClampTraceMaxKB(number);
  }
  const std::optional<std::wstring> text = RegistryText(root, key, name);
  if (!text) return std::nullopt;
  return ParseWideKB(*text);
}

// ---- the file through the system's calls ----

class Win32Output final : public TraceOutput {
 public:
  explicit Win32Output(std::wstring path) : path_(std::move(path)) {}
  Win32Output(const Win32Output&) = delete;
  Win32Output& operator=(const Win32Output&) = delete;
  ~Win32Output() override { close(); }

  // Returns the size the file already has, so the caller can count on from there. A file whose
  // size cannot be read is closed again, which leaves the object as if it had never been opened.
  std::optional<std::uint64_t> open() noexcept override {
    close();
    // Append-only access: every write lands at the end of the file as it is
    // then, also when another writer (another component) appends to it.
    file_ = CreateFileW(path_.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return std::nullopt;
    const std::optional<std::uint64_t> size = currentSize();
    if (!size) close();
    return size;
  }
  void close() noexcept override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  // The length must fit the 32-bit count of WriteFile, and a partial write counts as a failure.
  // The size returned is read from the file afterwards, so it includes what other writers have
  // appended.
  std::optional<std::uint64_t> append(std::string_view bytes) noexcept override {
    if (file_ == INVALID_HANDLE_VALUE || bytes.size() > 0xFFFF'FFFFU) return std::nullopt;
    DWORD written = 0;
    if (!WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
      return std::nullopt;
    }
    return currentSize();
  }
  // Leaves file_ alone: a handle that is still open follows the renamed file, and lines reach a
  // new file at path_ only after open() is called again. The catch is there because building the
  // name can throw inside a noexcept method.
  bool rotate() noexcept override {
    try {
      const std::wstring older = path_ + L".1";
      return MoveFileExW(path_.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    } catch (...) {
      return false;
    }
  }

 private:
  std::optional<std::uint64_t> currentSize() noexcept {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file_, &size) || size.QuadPart < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  std::wstring path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The module's open trace files by path. A file lives as long as a device
// writes to it.
struct OpenFiles {
  std::mutex lock;
  std::vector<std::pair<std::wstring, std::weak_ptr<TraceFile>>> files;
};

// A function-local static is built on first use, and its construction is thread-safe.
OpenFiles& Files() {
  static OpenFiles files;
  return files;
}

std::atomic<unsigned> g_devices{0};

}  // namespace

std::optional<TraceSettings> ReadTraceSettings(std::wstring_view libraryName) noexcept {
  try {
    const std::wstring key = L"Software\\QZDrivers\\" + std::wstring(libraryName);
    const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};

    // Path and size are searched separately, so the path may come from the environment and the
    // size from the registry. An environment size settles the matter at once, even if its text is
    // malformed.
    std::optional<std::wstring> path = Environment(L"QZ_TRACE_FILE");
    for (const HKEY root : roots) {
      if (path) break;
      path = RegistryText(root, key, L"TraceFile");
    }
    if (!path) return std::nullopt;

    TraceSettings settings;
    settings.path = std::move(*path);
    if (const std::optional<std::wstring> kb = Environment(L"QZ_TRACE_MAX_KB")) {
      settings.maxKB = ParseWideKB(*kb);
      return settings;
    }
    for (const HKEY root : roots) {
      if (const std::optional<std::uint32_t> kb = RegistryKB(root, key, L"TraceMaxKB")) {
        settings.maxKB = *kb;
        break;
      }
    }
    return settings;
  } catch (...) {
    return std::nullopt;
  }
}

std::unique_ptr<TraceOutput> MakeWin32TraceOutput(std::wstring path) {
  return std::make_unique<Win32Output>(std::move(path));
}

std::shared_ptr<TraceFile> SharedTraceFile(const TraceSettings& settings) {
  OpenFiles& open = Files();
  // Held until the new entry is in the list; otherwise two devices created at the same moment
  // could each open a file of their own for one path.
  const std::lock_guard<std::mutex> hold(open.lock);
  std::erase_if(open.files, [](const auto& entry) { return entry.second.expired(); });
  for (const auto& [path, weak] : open.files) {
    // Paths name the same file without regard to case.
    if (CompareStringOrdinal(path.c_str(), static_cast<int>(path.size()), settings.path.c_str(),
                             static_cast<int>(settings.path.size()), TRUE) == CSTR_EQUAL) {
      // The last owner may let go after the expired entries were removed, so lock() can still give
      // null; the search then goes on and a new file is made.
      if (std::shared_ptr<TraceFile> file = weak.lock()) return file;
    }
  }
  // The size is clamped here as well because callers can fill in TraceSettings themselves. It is
  // widened to 64 bits before the multiplication, since a 32-bit product would wrap from 4194304
  // KB upwards.
  auto file = std::make_shared<TraceFile>(MakeWin32TraceOutput(settings.path),
                                          std::uint64_t{ClampTraceMaxKB(settings.maxKB)} * 1024);
  open.files.emplace_back(settings.path, file);
  return file;
}

std::unique_ptr<DeviceTrace> AttachDllTrace(DevObj& device,
                                            std::wstring_view libraryName) noexcept {
  try {
    const std::optional<TraceSettings> settings = ReadTraceSettings(libraryName);
    if (!settings) return nullptr;
    std::shared_ptr<TraceFile> file = SharedTraceFile(*settings);
    // Counted only once a file is in hand, so the first device that reaches this point is dev1.
    // The label's library part comes from the device itself; libraryName only selects the
    // settings.
    const unsigned number = ++g_devices;
    return std::make_unique<DeviceTrace>(device, std::move(file),
                                         std::string(device.identity().libraryName),
                                         "dev" + std::to_string(number));
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<DeviceTrace> AttachDllTrace(DevObj& device) noexcept {
  try {
    return AttachDllTrace(device, Wide(device.identity().libraryName));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace qz::com
