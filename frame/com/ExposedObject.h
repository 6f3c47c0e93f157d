// A portable object handed to the host as an IDispatch: the incoming
// direction of dispatch across the component boundary. Windows only.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "frame/Dispatch.h"
#include "frame/com/Text.h"

namespace qz::com {

// Answered by QueryInterface of an ExposedObject of this module only, so that
// a portable object handed out and back again is recognised. Every module
// built from this source (each component DLL, the test servers, a host) asks
// and answers an identifier of its own: to any other module an ExposedObject
// is a COM object like every other one, called through IDispatch. Its C++
// object, its run-time library and its unwinding tables belong to the module
// that made it, so a member of it called directly from another module would
// raise its failures through frames that module's unwinder does not know.
IID ExposedObjectIid();

// The IDispatch for an object value (AddRef'd), or nullptr for Nothing: the
// host object itself for a RemoteObject, else the one ExposedObject of the
// portable object.
IDispatch* DispatchOf(const ObjectRef& object);

// COM interfaces have no virtual destructor by design: objects delete
// themselves in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Names are given dispatch identifiers as they are asked for; a call by a
// name the object does not have fails at Invoke with DISP_E_MEMBERNOTFOUND.
class ExposedObject final : public IDispatch {
 public:
  explicit ExposedObject(ObjectRef object);
  [[nodiscard]] const ObjectRef& object() const { return object_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                                   UINT* argError) override;

 private:
  ~ExposedObject();
  std::atomic<ULONG> refs_{1};
  ObjectRef object_;
  std::vector<std::string> names_;  // dispid k + 1 is names_[k]
};

#pragma GCC diagnostic pop

}  // namespace qz::com
