#include "frame/com/ExposedObject.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "frame/com/Errors.h"
#include "frame/com/Module.h"
#include "frame/com/RemoteObject.h"
#include "frame/com/Variant.h"

namespace qz::com {

namespace {
// One exposed object per portable object, so that an object handed out twice
// has one identity for its clients.
std::mutex g_exposedLock;
std::map<const Dispatch*, ExposedObject*>& Exposed() {
  static std::map<const Dispatch*, ExposedObject*> exposed;
  return exposed;
}

// Its address tells this module from every other one loaded in the process.
char g_thisModule = 0;
}  // namespace

IID ExposedObjectIid() {
  IID iid{0x2C5262D8, 0xB2BA, 0x4002, {}};
  const auto mark = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&g_thisModule));
  for (std::size_t k = 0; k < sizeof iid.Data4; ++k) {
    iid.Data4[k] = static_cast<unsigned char>(mark >> (8 * k));
  }
  return iid;
}

IDispatch* DispatchOf(const ObjectRef& object) {
  if (!object) return nullptr;
  // A host object that was wrapped on its way in goes back out as itself, not as a wrapper around
  // a wrapper.
  if (auto* remote = dynamic_cast<RemoteObject*>(object.get())) {
    remote->target()->AddRef();
    return remote->target();
  }
  // One hold of the lock covers both lookup and insertion, so two threads cannot each make a
  // wrapper for the same object. A fresh wrapper starts with refs_ at 1, which is the caller's
  // reference.
  const std::lock_guard<std::mutex> hold(g_exposedLock);
  auto& exposed = Exposed();
  if (auto it = exposed.find(object.get()); it != exposed.end()) {
    it->second->AddRef();
    return it->second;
  }
  auto* fresh = new ExposedObject(object);
  exposed[object.get()] = fresh;
  return fresh;
}

ExposedObject::ExposedObject(ObjectRef object) : object_(std::move(object)) {
  ++ModuleCount();
}
ExposedObject::~ExposedObject() {
  {
    const std::lock_guard<std::mutex> hold(g_exposedLock);
    auto& exposed = Exposed();
    // Release has already erased the entry, and another thread may since have registered a new
    // wrapper for the same object; comparing with `this` leaves that newer entry alone.
    if (auto it = exposed.find(object_.get()); it != exposed.end() && it->second == this) {
      exposed.erase(it);
    }
  }
  --ModuleCount();
}

HRESULT ExposedObject::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == ExposedObjectIid()) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG ExposedObject::AddRef() {
  return ++refs_;
}
ULONG ExposedObject::Release() {
  // The last release and a new hand-out of the same object must not cross:
  // the registry lock orders them.
  std::unique_lock<std::mutex> hold(g_exposedLock);
  const ULONG left = --refs_;
  if (left != 0) return left;
  auto& exposed = Exposed();
  if (auto it = exposed.find(object_.get()); it != exposed.end() && it->second == this) {
    exposed.erase(it);
  }
  // The destructor locks the same non-recursive mutex, so it must be free before the delete.
  hold.unlock();
  delete this;
  return 0;
}

HRESULT ExposedObject::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT ExposedObject::GetTypeInfo(UINT /*index*/, LCID /*lcid*/, ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT ExposedObject::GetIDsOfNames(REFIID /*riid*/, LPOLESTR* names, UINT count, LCID /*lcid*/,
                                     DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  return Guarded([&] {
    const std::string name = Utf8(names[0], wcslen(names[0]));
    DISPID found = 0;
    for (std::size_t k = 0; k < names_.size(); ++k) {
      if (NamesEqual(names_[k], name)) found = static_cast<DISPID>(k + 1);
    }
    if (found == 0) {
      names_.push_back(name);
      found = static_cast<DISPID>(names_.size());
    }
    ids[0] = found;
    for (UINT k = 1; k < count; ++k) ids[k] = DISPID_UNKNOWN;
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
  });
}

HRESULT ExposedObject::Invoke(DISPID id, REFIID /*riid*/, LCID /*lcid*/, WORD flags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                              UINT* /*argError*/) {
  if (id < 1 || static_cast<std::size_t>(id) > names_.size()) return DISP_E_MEMBERNOTFOUND;
  if (params == nullptr) return E_INVALIDARG;
  const std::string& name = names_[static_cast<std::size_t>(id - 1)];
  CallKind kind = CallKind::Method;
  // A put wins over other flags, and a combined method and property read counts as a method call;
  // only a read without DISPATCH_METHOD becomes PropertyGet.
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    kind = CallKind::PropertyPut;
  } else if ((flags & DISPATCH_METHOD) == 0) {
    kind = CallKind::PropertyGet;
  }
  try {
    ArgBridge bridge(*params, params->cArgs, 0);
    Value answer = object_->invoke(name, kind, bridge.values());
    // Reached only when the call did not throw, so a failed call writes nothing back through this
    // step.
    bridge.writeBack();
    if (result != nullptr) ToVariant(answer, result);
    return S_OK;
  } catch (const HostError& e) {
    // A name the object does not have fails as a plain lookup failure.
    if (e.kind() == ErrorKind::MemberMissing) return ResultOf(e);
    return ReportToCaller(e, name, info);
  } catch (const std::exception& e) {
    return ReportToCaller(HostError(ErrorKind::HostRaised, e.what()), name, info);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace qz::com
