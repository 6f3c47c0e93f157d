#include "host/win/ComComponent.h"

#include <algorithm>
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

// The access flag that reads `view` of the registry.
REGSAM ViewFlag(RegistryView view) {
  if (view == RegistryView::ThisProgram) return 0;
  return sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

// HKEY_CLASSES_ROOT\<key> opened for reading in `view` (the machine's
// classes under HKLM\Software\Classes for the other view); nullptr when
// absent. The caller closes it.
HKEY OpenClassesKey(const std::wstring& key, RegistryView view) {
  HKEY root = HKEY_CLASSES_ROOT;
  std::wstring path = key;
  if (view == RegistryView::OtherBitness) {
    root = HKEY_LOCAL_MACHINE;
    path = L"Software\\Classes\\" + key;
  }
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | ViewFlag(view), &h) != ERROR_SUCCESS) {
    return nullptr;
  }
  return h;
}

// The default text value of HKEY_CLASSES_ROOT\<key> in `view`, "" when absent.
std::string ClassesValue(const std::wstring& key, RegistryView view) {
  HKEY h = OpenClassesKey(key, view);
  if (h == nullptr) return {};
  std::array<wchar_t, 1024> value{};
  DWORD bytes = static_cast<DWORD>(value.size() - 1) * sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS r =
      RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  std::wstring text(value.data());
  if (type == REG_EXPAND_SZ) {
    std::array<wchar_t, 1024> expanded{};
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), expanded.data(),
                                              static_cast<DWORD>(expanded.size()));
    if (n > 0 && n <= expanded.size()) text = expanded.data();
  }
  return Utf8Of(text);
}

// Whether the class has its key in `view` (CLSID\{...}, each view's own).
bool ClassKeyExists(const std::string& clsid, RegistryView view) {
  HKEY h = OpenClassesKey(L"CLSID\\" + WideOf(clsid), view);
  if (h == nullptr) return false;
  RegCloseKey(h);
  return true;
}

std::string RegisteredPath(const std::string& clsid, RegistryView view) {
  return ClassesValue(L"CLSID\\" + WideOf(clsid) + L"\\InprocServer32", view);
}

// A registered path as a file to look at: the long-path prefix \\?\ (which
// Wine writes) left out, for the messages.
std::string Shown(std::string path) {
  if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
  return path;
}

bool FileThere(const std::string& path) {
  if (path.empty()) return false;
  const DWORD a = GetFileAttributesW(WideOf(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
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
constexpr const char* kOtherBitness = sizeof(void*) == 8 ? "32-bit" : "64-bit";
constexpr const char* kPackage = sizeof(void*) == 8 ? "win64" : "win32";
// The package of this program's bitness by its file name.
const std::string kPackageFile = std::string("qzdrivers-") + QZ_VERSION + "-" + kPackage + ".msi";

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

const char* ThisBitness() {
  return kBitness;
}

const char* OtherBitness() {
  return kOtherBitness;
}

bool OtherBitnessExists() {
  if (sizeof(void*) == 8) return true;  // 64-bit Windows runs 32-bit programs too
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) != 0 && wow64 != FALSE;
}

std::optional<Registration> FindRegistration(std::string_view progId, RegistryView view) {
  // 32-bit Windows has one registry view: no registration of the other.
  if (view == RegistryView::OtherBitness && !OtherBitnessExists()) return std::nullopt;
  Registration r;
  // A ProgID is shared by both views on 64-bit Windows (some systems keep a
  // view's own beside it); the class under it is each view's own: a class
  // without a server in this view is not registered for its programs.
  r.clsid = ClassesValue(WideOf(progId) + L"\\CLSID", view);
  if (r.clsid.empty() && view == RegistryView::OtherBitness) {
    r.clsid = ClassesValue(WideOf(progId) + L"\\CLSID", RegistryView::ThisProgram);
  }
  if (r.clsid.empty()) return std::nullopt;
  if (!ClassKeyExists(r.clsid, view)) return std::nullopt;
  r.dllPath = Shown(RegisteredPath(r.clsid, view));
  r.fileThere = FileThere(r.dllPath);
  if (r.fileThere) r.version = FileVersion(r.dllPath);
  return r;
}

std::vector<InstalledPackage> InstalledPackages() {
  std::vector<InstalledPackage> out;
  const wchar_t* const key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  for (const REGSAM view : {REGSAM{KEY_WOW64_64KEY}, REGSAM{KEY_WOW64_32KEY}}) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &h) != ERROR_SUCCESS) continue;
    for (DWORD i = 0;; ++i) {
      std::array<wchar_t, 256> sub{};
      DWORD subLength = static_cast<DWORD>(sub.size());
      if (RegEnumKeyExW(h, i, sub.data(), &subLength, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      auto text = [&](const wchar_t* name) {
        std::array<wchar_t, 1024> value{};
        DWORD bytes = static_cast<DWORD>(value.size() - 1) * sizeof(wchar_t);
        if (RegGetValueW(h, sub.data(), name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
            ERROR_SUCCESS) {
          return std::string();
        }
        return Utf8Of(std::wstring(value.data()));
      };
      InstalledPackage p{text(L"DisplayName"), text(L"DisplayVersion"),
                         Utf8Of(std::wstring(sub.data())), text(L"InstallLocation")};
      const bool ours = p.name.rfind("QZ device drivers", 0) == 0;
      const bool seen = std::any_of(out.begin(), out.end(), [&](const InstalledPackage& o) {
        return o.productCode == p.productCode;
      });
      if (ours && !seen) out.push_back(std::move(p));
    }
    RegCloseKey(h);
  }
  return out;
}

Component CreateComponent(const ComponentIdentity& identity) {
  Component c;
  c.progId = std::string(identity.progId);
  const std::string regsvr = "from an administrator prompt with: " + Regsvr32() + " \"" +
                             DllBesideProgram(identity.fileStem) + "\"";
  const auto registration = FindRegistration(identity.progId, RegistryView::ThisProgram);
  if (!registration) {
    std::string text = c.progId + " is not registered for " + kBitness + " programs";
    if (const auto other = FindRegistration(identity.progId, RegistryView::OtherBitness)) {
      text += std::string(" (only for ") + kOtherBitness + " ones, as " +
              (other->dllPath.empty() ? "a class without a file" : other->dllPath) + ": the " +
              kOtherBitness + " qzhost.exe beside it drives that one)";
    }
    const auto installed = InstalledPackages();
    const auto own = std::find_if(
        installed.begin(), installed.end(),
        [](const InstalledPackage& p) { return p.name.find(kBitness) != std::string::npos; });
    if (own != installed.end()) {
      text += ". " + own->name + " " + own->version +
              " is installed: repair it (Apps, or msiexec /fa " + own->productCode +
              ") to register its components again";
    } else {
      text += std::string(". Install the ") + kBitness + " package (" + kPackageFile +
              ") to register the components";
    }
    throw std::runtime_error(text + "; or register this one alone " + regsvr);
  }
  CLSID clsid{};
  if (FAILED(CLSIDFromString(WideOf(registration->clsid).c_str(), &clsid))) {
    throw std::runtime_error(c.progId +
                             " is registered with a class identifier that is not one ('" +
                             registration->clsid + "'): register it again " + regsvr);
  }
  c.dllPath = registration->dllPath;
  c.version = registration->version;
  if (!c.dllPath.empty() && !registration->fileThere) {
    throw std::runtime_error(c.progId + " is registered as " + c.dllPath +
                             ", but that file is not there (moved or deleted): repair the "
                             "installed package, or register the DLL where it lies now " +
                             regsvr);
  }
  IDispatch* d = nullptr;
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                      reinterpret_cast<void**>(&d));
  if (FAILED(hr) || d == nullptr) {
    throw std::runtime_error(c.progId + " is registered" +
                             (c.dllPath.empty() ? "" : " as " + c.dllPath) +
                             " but cannot be created: " + ErrorText(static_cast<DWORD>(hr)) +
                             ". Register it again " + regsvr);
  }
  auto remote = std::make_shared<com::RemoteObject>(d);
  d->Release();
  c.object = std::make_shared<ComDevice>(std::move(remote));
  return c;
}

}  // namespace qz::win
