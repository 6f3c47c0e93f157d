// The class factory of the device object and the module's exports: class
// objects, unloading, and self-registration as a walk over the component's
// registry rows (frame/com/Registration.h). Windows only.
#include <olectl.h>

#include "frame/com/Entry.h"
#include "frame/com/Errors.h"
#include "frame/com/Module.h"
#include "frame/com/Registration.h"
#include "frame/com/Registry.h"

namespace qz::com {

namespace {

HMODULE g_module = nullptr;

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM interfaces have none by design

class DevObjFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is static: its references only keep the module loaded.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++ModuleCount()); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--ModuleCount()); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return CreateDevObjDispatch(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++ModuleCount();
    } else {
      --ModuleCount();
    }
    return S_OK;
  }
};

DevObjFactory g_factory;

SYSKIND ThisSyskind() {
  return sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
}

}  // namespace

std::wstring ThisModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace qz::com

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    qz::com::g_module = instance;
    DisableThreadLibraryCalls(instance);
    qz::SetHelpViewer(&qz::com::PlatformHelpViewer());
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != qz::com::ToGuid(qz::com::kThisDll.identity.coclass)) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return qz::com::g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return qz::com::ModuleCount().load() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  using namespace qz::com;
  return Guarded([] {
    const std::wstring path = ThisModulePath();
    ITypeLib* lib = nullptr;
    const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &lib);
    if (FAILED(hr)) return SELFREG_E_TYPELIB;
    lib->Release();
    const LONG rc = WriteRows(RegistrationRows(kThisDll.identity, Utf8(path.data(), path.size())));
    return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
  });
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  using namespace qz::com;
  return Guarded([] {
    const qz::ComponentIdentity& c = kThisDll.identity;
    // Removes the type library and the interface entries it registered; a type
    // library that was not registered is not an error here.
    (void)UnRegisterTypeLib(ToGuid(c.library), c.versionMajor, c.versionMinor, 0, ThisSyskind());
    const bool ok = DeleteTrees(RegistrationRoots(RegistrationRows(c, {})));
    return ok ? S_OK : SELFREG_E_CLASS;
  });
}
