// Conversions between the portable host value and the automation VARIANT, and
// the two directions of dispatch across the component boundary:
//  - RemoteObject: a host object (an IDispatch) called by name from the core;
//  - ExposedObject: a portable object handed out as an IDispatch.
// Windows only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <oaidl.h>
#include <ole2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "frame/Dispatch.h"

namespace qz::com {

// Objects and locks alive in this module, for DllCanUnloadNow.
std::atomic<long>& ModuleCount();

std::wstring Wide(std::string_view utf8);
std::string Utf8(const wchar_t* text, std::size_t length);
std::string Utf8(BSTR text);
BSTR MakeBstr(std::string_view utf8);

// Writes a text value under HKEY_CLASSES_ROOT\<path>, creating the key
// (`valueName` nullptr: the key's default value). Registration's one writer.
LONG SetClassesKey(const std::wstring& path, const wchar_t* valueName, const std::wstring& value);

// HRESULT for a failure of the portable core.
HRESULT ResultOf(const HostError& e);
// The portable error for a failed call to an automation object.
HostError ErrorOf(HRESULT hr, const EXCEPINFO* info);
// Fills EXCEPINFO (when given) and the thread's error info; returns the HRESULT
// for an Invoke (DISP_E_EXCEPTION when EXCEPINFO was filled).
HRESULT ReportToCaller(const HostError& e, std::string_view source, EXCEPINFO* info);

// VARIANT (by reference or not) to Value. A one-dimensional SAFEARRAY stays
// where it is: the Value refers to it, so stores change the caller's array.
// An IDispatch becomes a RemoteObject (or the portable object it exposes).
// `scriptArrays`: a script array object (one with a "length") is taken as an
// array of values too (JScript has no SAFEARRAY of its own).
// `own`: the VARIANT is about to go away (a call's result, a reference the
// caller frees): arrays are copied instead of referred to.
Value FromVariant(const VARIANT& v, bool scriptArrays = false, bool own = false);
// Value to a new VARIANT that the caller owns (VariantClear). Arrays are copied.
void ToVariant(const Value& value, VARIANT* out);
// The IDispatch for an object value (AddRef'd), or nullptr for Nothing.
IDispatch* DispatchOf(const ObjectRef& object);

// A host object called by name through its IDispatch.
class RemoteObject final : public Dispatch {
 public:
  explicit RemoteObject(IDispatch* target);  // AddRefs
  ~RemoteObject() override;
  RemoteObject(const RemoteObject&) = delete;
  RemoteObject& operator=(const RemoteObject&) = delete;

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;
  Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                        std::uint32_t byValue) override;
  [[nodiscard]] IDispatch* target() const { return target_; }

 private:
  struct Id {
    std::string name;
    DISPID id;
    bool ex;  // found through IDispatchEx: invoke through InvokeEx
  };
  const Id& lookup(std::string_view name);
  void bytesToVariant(const ByteArray& bytes, VARIANT* out);
  // Frees what an argument holds after the call.
  void release(VARIANT& holder);

  IDispatch* target_;
  std::vector<Id> ids_;
  SAFEARRAY* spareBytes_ = nullptr;  // the byte array of the last call, for the next
};

// Answered by QueryInterface of an ExposedObject of this module, so that a
// portable object handed out and back again is recognised.
inline constexpr IID kExposedObjectIid = {
    0x2C5262D8, 0xB2BA, 0x4002, {0x90, 0x5C, 0xAD, 0x33, 0x0F, 0xCA, 0x09, 0x84}};

// COM interfaces have no virtual destructor by design: objects delete
// themselves in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A portable object exposed as an IDispatch. Names are given dispatch
// identifiers as they are asked for; a call by a name the object does not
// have fails at Invoke with DISP_E_MEMBERNOTFOUND.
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

// Runs a member's implementation on arguments that arrive as VARIANTs: turns
// them into Values, calls, and writes changed by-reference arguments back
// into the caller's variables (arrays are changed in place already).
class ArgBridge {
 public:
  // `params`' rgvarg holds the arguments last to first.
  ArgBridge(const DISPPARAMS& params, std::size_t count, std::uint32_t scriptArrayMask);
  std::span<Value> values() { return values_; }
  void writeBack();

 private:
  // The usual few arguments live in the bridge itself: no heap per call.
  std::array<std::byte, 1024> arena_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::pmr::monotonic_buffer_resource pool_{arena_.data(), arena_.size()};
  std::pmr::vector<VARIANT*> sources_{&pool_};  // in call order
  std::pmr::vector<Value> values_{std::pmr::polymorphic_allocator<Value>(&pool_)};
  std::pmr::vector<Value> originals_{std::pmr::polymorphic_allocator<Value>(&pool_)};
};

}  // namespace qz::com
