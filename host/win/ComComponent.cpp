/*
 * CreateComponent resolves a ProgID to its class, collects the DLL path and version, creates the
 * object in process and wraps it in a ComDevice. Path and version are information only: their
 * helpers answer failure with an empty string, while a failed class lookup or creation raises an
 * error telling the user how to register the component. Later calls go through ComDevice, which
 * compares arrays before and after each call to carry changes back to the caller.
 */
#include "host/win/ComComponent.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "frame/com/RemoteObject.h"
#include "host/win/WinText.h"

namespace qz::win {

namespace {

// The device object across the boundary. Arrays travel by value in an
// automation call and come back as new arrays: what the component changed in
// them is written back into the caller's own array (the driver reads some of
// its earlier values back, so the array goes out as it is). An entry stored
// again with the same value is not seen: the runner's refresh marks count
// changes here.
class ComDevice final : public Dispatch {
 public:
  explicit ComDevice(std::shared_ptr<com::RemoteObject> remote) : remote_(std::move(remote)) {}

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override {
    return invokeWithModes(name, kind, args, 0);
  }

  Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                        std::uint32_t byValue) override {
    struct Sent {
      ArrayRef array;
      std::vector<Value> items;
    };
    // Runs parallel to args; an entry with a null array marks an argument that needs no
    // write-back.
    std::vector<Sent> sent(args.size());
    // A property put takes no snapshots, so its arguments are left alone afterwards.
    if (kind != CallKind::PropertyPut) {
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (const ArrayRef* a = args[i].get<ArrayRef>(); a != nullptr && *a) {
          sent[i].array = *a;
          for (std::size_t j = 0; j < (*a)->size(); ++j) sent[i].items.push_back((*a)->load(j));
        }
      }
    }
    // The work sits in a destructor so that it happens on both ways out, after a normal return and
    // when the remote call throws. It must be declared before that call.
    struct WriteBack {
      std::span<Value> values;
      std::vector<Sent>& arrays;
      ~WriteBack() {
        for (std::size_t i = 0; i < values.size(); ++i) {
          Sent& s = arrays[i];
          if (!s.array) continue;
          // If the argument still holds the caller's own array, there is nothing to copy.
          if (const ArrayRef* back = values[i].get<ArrayRef>();
              back != nullptr && *back && *back != s.array) {
            // A returned array of another length is compared only over the common part.
            const std::size_t n = std::min((*back)->size(), s.items.size());
            for (std::size_t j = 0; j < n; ++j) {
              Value v = (*back)->load(j);
              // Compares with the snapshot and stores only differences: sent 1, 2, 3 and returned
              // 1, 5, 3 leads to a single store at index 1.
              if (!(v == s.items[j])) s.array->store(j, std::move(v));
            }
          }
          // Puts the caller's own array back into the argument, so other holders of that array and
          // this variable keep sharing it.
          values[i] = Value(s.array);
        }
      }
    } writeBack{args, sent};
    return remote_->invokeWithModes(name, kind, args, byValue);
  }

 private:
  std::shared_ptr<com::RemoteObject> remote_;
};

std::string RegisteredPath(const CLSID& clsid) {
  std::array<wchar_t, 64> text{};
  if (StringFromGUID2(clsid, text.data(), static_cast<int>(text.size())) == 0) return {};
  const std::wstring key = L"CLSID\\" + std::wstring(text.data()) + L"\\InprocServer32";
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) {
    return {};
  }
  std::array<wchar_t, 1024> value{};
  // One character is held back so that the zero-filled array always ends the string, since
  // registry text may lack its terminator. A longer value fails the query and gives an empty path.
  DWORD bytes = static_cast<DWORD>(value.size() - 1) * sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS r =
      RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  return Utf8Of(std::wstring(value.data()));
}

std::string FileVersion(const std::string& path) {
  const std::wstring file = WideOf(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  // `info` will point into this block, so the block has to outlive its use.
  std::vector<std::uint8_t> block(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoW(file.c_str(), 0, size, block.data()) == 0 ||
      VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) == 0 ||
      info == nullptr || length < sizeof *info) {
    return {};
  }
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionLS));
}

// The component's DLL beside this program (the installed layout), or its
// bare file name.
std::string DllBesideProgram(std::string_view fileStem) {
  std::array<wchar_t, MAX_PATH> self{};
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  std::wstring dir(self.data(), n);
  // Keeps the last separator, so "C:\Tools\run.exe" becomes "C:\Tools\"; without any separator
  // nothing remains.
  dir.erase(dir.find_last_of(L"\\/") == std::wstring::npos ? 0 : dir.find_last_of(L"\\/") + 1);
  const std::wstring dll = dir + WideOf(fileStem) + L".dll";
  // If the module name could not be read, dir is empty and the test would look in the current
  // directory, hence n > 0.
  if (n > 0 && GetFileAttributesW(dll.c_str()) != INVALID_FILE_ATTRIBUTES) return Utf8Of(dll);
  return std::string(fileStem) + ".dll";
}

constexpr const char* kBitness = sizeof(void*) == 8 ? "64-bit" : "32-bit";
constexpr const char* kPackage = sizeof(void*) == 8 ? "win64" : "win32";

// The regsvr32 of this program's bitness: a 32-bit program on 64-bit
// Windows needs the 32-bit one.
std::string Regsvr32() {
  BOOL wow64 = FALSE;
  if (IsWow64Process(GetCurrentProcess(), &wow64) != 0 && wow64 != FALSE) {
    // %SystemRoot% stays unexpanded because the text is meant for a command prompt, which fills it
    // in.
    return "%SystemRoot%\\SysWOW64\\regsvr32";
  }
  return "regsvr32";
}

}  // namespace

Component CreateComponent(const ComponentIdentity& identity) {
  Component c;
  c.progId = std::string(identity.progId);
  const std::wstring progId = WideOf(identity.progId);
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(progId.c_str(), &clsid))) {
    throw std::runtime_error(
        c.progId + " is not registered for " + kBitness + " programs. Install the " + kBitness +
        " package (qzdrivers-<version>-" + kPackage +
        ".msi) again, or repair it, to register the components; or register this one alone "
        "from an administrator prompt with: " +
        Regsvr32() + " \"" + DllBesideProgram(identity.fileStem) + "\"");
  }
  c.dllPath = RegisteredPath(clsid);
  // Without a path there is no file to ask, and the version stays empty.
  if (!c.dllPath.empty()) c.version = FileVersion(c.dllPath);
  IDispatch* d = nullptr;
  // Only an in-process server is accepted, so the DLL must have this program's bitness.
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                      reinterpret_cast<void**>(&d));
  if (FAILED(hr) || d == nullptr) {
    throw std::runtime_error(
        c.progId + " is registered" + (c.dllPath.empty() ? "" : " as " + c.dllPath) +
        " but cannot be created: " + ErrorText(static_cast<DWORD>(hr)) +
        ". Register it again from an administrator prompt with: " + Regsvr32() + " \"" +
        DllBesideProgram(identity.fileStem) + "\"");
  }
  auto remote = std::make_shared<com::RemoteObject>(d);
  // Gives up the reference received from CoCreateInstance. This has to follow the construction of
  // the RemoteObject, as releasing first could destroy the object.
  d->Release();
  c.object = std::make_shared<ComDevice>(std::move(remote));
  return c;
}

}  // namespace qz::win
