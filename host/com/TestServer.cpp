#include "host/com/TestServer.h"

#include <string>

#include "frame/com/Text.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM interfaces have none by design

namespace qz::com::test {

namespace {

// Needed to ask for this DLL's own path when registering; a null handle would give the path of the
// running program.
HMODULE g_module = nullptr;

class Factory final : public IClassFactory {
 public:
  // Keeps a reference, not a copy, so the table entry must outlive the factory.
  explicit Factory(const TestClass& c) : class_(c) {}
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
  ULONG STDMETHODCALLTYPE AddRef() override {
    // Every factory reference also counts for the module, so Release has to lower both counts in
    // step.
    ++ModuleCount();
    return ++refs_;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    --ModuleCount();
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Aggregation isn't supported, and the output pointer is already null by this point.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return class_.create(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      ++ModuleCount();
    } else {
      --ModuleCount();
    }
    return S_OK;
  }

 private:
  const TestClass& class_;
  std::atomic<ULONG> refs_{0};
};

}  // namespace

HRESULT CreateExposed(ObjectRef object, REFIID riid, void** ppv) {
  auto* exposed = new ExposedObject(std::move(object));
  const HRESULT hr = exposed->QueryInterface(riid, ppv);
  exposed->Release();
  return hr;
}

}  // namespace qz::com::test

using namespace qz::com::test;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    // Only process attach is handled, so thread notifications would be wasted calls.
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  for (const TestClass& c : TestClasses()) {
    if (qz::com::ToGuid(c.clsid) == rclsid) {
      return qz::com::Guarded([&] {
        auto* factory = new Factory(c);
        factory->AddRef();
        const HRESULT hr = factory->QueryInterface(riid, ppv);
        factory->Release();
        return hr;
      });
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return qz::com::ModuleCount().load() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  return qz::com::Guarded([] {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(g_module, path, MAX_PATH);
    for (const TestClass& c : TestClasses()) {
      const std::wstring clsid = L"CLSID\\" + qz::com::GuidText(c.clsid);
      if (qz::com::SetClassesKey(clsid + L"\\InprocServer32", nullptr, path) != ERROR_SUCCESS ||
          qz::com::SetClassesKey(clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment") !=
              ERROR_SUCCESS) {
        return E_FAIL;
      }
      if (c.progId != nullptr) {
        qz::com::SetClassesKey(clsid + L"\\ProgID", nullptr, c.progId);
        qz::com::SetClassesKey(std::wstring(c.progId) + L"\\CLSID", nullptr,
                               qz::com::GuidText(c.clsid));
      }
    }
    return S_OK;
  });
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  return qz::com::Guarded([] {
    for (const TestClass& c : TestClasses()) {
      RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + qz::com::GuidText(c.clsid)).c_str());
      if (c.progId != nullptr) RegDeleteTreeW(HKEY_CLASSES_ROOT, c.progId);
    }
    return S_OK;
  });
}
