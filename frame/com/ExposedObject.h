// A portable object handed to the host as an IDispatch: the incoming
// direction of dispatch across the component boundary. Windows only.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "frame/Dispatch.h"
#include "frame/com/Text.h"

namespace qz::com {

// Answered by QueryInterface of an ExposedObject of this module, so that a
// portable object handed out and back again is recognised.
inline constexpr IID kExposedObjectIid = {
    0x2C5262D8, 0xB2BA, 0x4002, {0x90, 0x5C, 0xAD, 0x33, 0x0F, 0xCA, 0x09, 0x84}};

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
