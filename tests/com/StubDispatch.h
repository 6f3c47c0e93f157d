// A stack-held IDispatch for tests and benchmarks: the IUnknown and type
// information members answered once, every name given dispatch identifier 1.
// Subclasses write Invoke (and GetIDsOfNames where names matter).
#pragma once

#include <oaidl.h>
#include <windows.h>

namespace qz::com::stubs {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM interfaces have none by design

class StubDispatch : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    *ppv = riid == IID_IUnknown || riid == IID_IDispatch ? this : nullptr;
    return *ppv != nullptr ? S_OK : E_NOINTERFACE;
  }
  // The object lives on its caller's stack: counts are never the last.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID* ids) override {
    ids[0] = 1;
    return S_OK;
  }

 protected:
  StubDispatch() = default;
  ~StubDispatch() = default;  // released by its owner's scope, never through a base pointer
  StubDispatch(const StubDispatch&) = delete;
  StubDispatch& operator=(const StubDispatch&) = delete;
};

#pragma GCC diagnostic pop

}  // namespace qz::com::stubs
