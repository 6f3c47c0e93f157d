// The device object: the component's dual interface `_DevObj`, built from
// its member table, forwarding every call (through IDispatch or through the
// interface's own slots) to the portable DevObj. ISupportErrorInfo on the
// same object. Windows only.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "frame/com/Entry.h"
#include "frame/com/Errors.h"
#include "frame/com/Module.h"
#include "frame/com/TraceConfig.h"
#include "frame/com/Variant.h"

namespace qz::com {

namespace {

// Built once, on first use. A member's position in this list is the slot number its thunk carries
// and, seven entries further on, its place in the vtable, so the two orders must stay the same.
const std::vector<Slot>& Slots() {
  static const std::vector<Slot> slots = SlotsOf(kThisDll.identity);
  return slots;
}

// Variant parameters may be script arrays (the channel arrays from JScript).
std::uint32_t ScriptArrayMask(const MemberEntry& m) {
  std::uint32_t mask = 0;
  // The mask has 32 bits, so parameters from the 33rd on get none and the shift stays in range.
  // With Variant parameters at 0 and 2 the mask is 1 | 4 = 5.
  for (std::size_t i = 0; i < m.params.size() && i < 32; ++i) {
    if (m.params[i].type == TypeCode::Variant) mask |= 1U << i;
  }
  return mask;
}

struct DevObjCom;

// COM interfaces have no virtual destructor by design: the face lives and
// goes with its device object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// ISupportErrorInfo on the same object: every call goes to its owner.
class ErrorInfoFace final : public ISupportErrorInfo {
 public:
  explicit ErrorInfoFace(DevObjCom* owner) : owner_(owner) {}

  // The device object that a pointer handed out as ISupportErrorInfo is a face of.
  static DevObjCom* impl_from(ISupportErrorInfo* face) {
    // The cast holds only for a pointer to an ErrorInfoFace; an ISupportErrorInfo of some other
    // object would be misread.
    return static_cast<ErrorInfoFace*>(face)->owner_;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  DevObjCom* owner_;
};

#pragma GCC diagnostic pop

// Laid out by hand as a COM object: callers find the functions through the table pointer at offset
// zero. A virtual function in this struct would put the compiler's own table pointer there and
// break every call. Both faces count their references in refs.
struct DevObjCom {
  const void* const* vtable;  // first: the object's address is its _DevObj pointer
  ErrorInfoFace errorFace{this};
  std::atomic<ULONG> refs{1};
  std::shared_ptr<DevObj> object;
  // The device's trace file, when its integrator switched it on; goes before
  // the device, detaching it and writing the last statistics line.
  std::unique_ptr<DeviceTrace> trace;

  DevObjCom(const void* const* table, std::shared_ptr<DevObj> device)
      : vtable(table), object(std::move(device)) {}

  HRESULT call(const MemberEntry& m, CallKind kind, DISPPARAMS& params, VARIANT* result,
               EXCEPINFO* info);
};

ITypeInfo* InterfaceTypeInfo() {
  static ITypeInfo* info = []() noexcept {
    ITypeLib* lib = nullptr;
    ITypeInfo* found = nullptr;
    std::wstring path;
    try {
      path = ThisModulePath();
    } catch (const std::bad_alloc&) {
      return found;
    }
    if (SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib))) {
      const GUID iid = ToGuid(kThisDll.identity.iface);
      if (FAILED(lib->GetTypeInfoOfGuid(iid, &found))) found = nullptr;
      lib->Release();
    }
    return found;  // kept for the module's lifetime
  }();
  return info;
}

// DevInvoke and SlotCall both end here. Exceptions are turned into HRESULTs at this point, since
// none may cross the component boundary.
HRESULT DevObjCom::call(const MemberEntry& m, CallKind kind, DISPPARAMS& params, VARIANT* result,
                        EXCEPINFO* info) {
  const std::string_view source = kThisDll.identity.progId;
  try {
    // A put carries just its value, a get nothing, and a method every parameter it declares: two
    // arguments for a three-parameter method are refused.
    const std::size_t expected =
        kind == CallKind::PropertyPut ? 1 : (kind == CallKind::PropertyGet ? 0 : m.params.size());
    if (params.cArgs != expected) return DISP_E_BADPARAMCOUNT;
    std::optional<ArgBridge> bridge;
    Value answer;
    try {
      // When this throws for a run-time member, bridge stays empty: the member call and the
      // write-back are skipped, and the answer from argumentsRefused goes out as the result.
      bridge.emplace(params, params.cArgs, ScriptArrayMask(m));
    } catch (const std::exception& e) {
      // A run-time member never fails to the host, not even on an argument
      // it does not read.
      if (!IsRunTimeMember(m.id)) throw;
      answer = object->argumentsRefused(m, e.what());
    }
    if (bridge) {
      answer = object->invokeMember(m, kind, bridge->values());
      // Reached only when the member returned. If it throws, the caller's by-reference variables
      // are not written, though elements already stored in arrays stay changed.
      bridge->writeBack();
    }
    if (result != nullptr) ToVariant(answer, result);
    return S_OK;
  } catch (const HostError& e) {
    return ReportToCaller(e, source, info);
  } catch (const std::exception& e) {
    return ReportToCaller(HostError(ErrorKind::HostRaised, e.what()), source, info);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// IUnknown and IDispatch of the device object.
HRESULT STDMETHODCALLTYPE DevQueryInterface(DevObjCom* self, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  const GUID iid = ToGuid(kThisDll.identity.iface);
  // IUnknown has to give the same address whichever face is asked, because COM clients compare
  // that pointer to tell whether two interfaces belong to one object.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid) {
    *ppv = self;
  } else if (riid == IID_ISupportErrorInfo) {
    *ppv = static_cast<ISupportErrorInfo*>(&self->errorFace);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ++self->refs;
  return S_OK;
}

ULONG STDMETHODCALLTYPE DevAddRef(DevObjCom* self) {
  return ++self->refs;
}

ULONG STDMETHODCALLTYPE DevRelease(DevObjCom* self) {
  // The count is kept in a local because self is gone after the delete. ModuleCount falls
  // afterwards, so the module still counts as in use while the destructor runs.
  const ULONG left = --self->refs;
  if (left == 0) {
    delete self;
    --ModuleCount();
  }
  return left;
}

HRESULT STDMETHODCALLTYPE DevGetTypeInfoCount(DevObjCom* /*self*/, UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = InterfaceTypeInfo() != nullptr ? 1 : 0;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE DevGetTypeInfo(DevObjCom* /*self*/, UINT index, LCID /*lcid*/,
                                         ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  ITypeInfo* t = InterfaceTypeInfo();
  if (t == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  // This reference is the caller's to release; the cached pointer keeps its own.
  t->AddRef();
  *info = t;
  return S_OK;
}

// Names resolve from the member table, not from the type library: names
// stored there in another code page would not read back right.
HRESULT STDMETHODCALLTYPE DevGetIDsOfNames(DevObjCom* /*self*/, REFIID /*riid*/, LPOLESTR* names,
                                           UINT count, LCID /*lcid*/, DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  return Guarded([&] {
    const MemberEntry* m = FindMember(kThisDll.identity, Utf8(names[0], wcslen(names[0])));
    HRESULT hr = S_OK;
    ids[0] = m != nullptr ? m->dispid : DISPID_UNKNOWN;
    if (m == nullptr) hr = DISP_E_UNKNOWNNAME;
    for (UINT k = 1; k < count; ++k) {
      ids[k] = DISPID_UNKNOWN;
      if (m == nullptr) continue;
      const std::string param = Utf8(names[k], wcslen(names[k]));
      for (std::size_t i = 0; i < m->params.size(); ++i) {
        if (NamesEqual(m->params[i].name, param)) ids[k] = static_cast<DISPID>(i);
      }
      if (ids[k] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  });
}

HRESULT STDMETHODCALLTYPE DevInvoke(DevObjCom* self, DISPID id, REFIID /*riid*/, LCID /*lcid*/,
                                    WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* info, UINT* /*argError*/) {
  const MemberEntry* m = FindMember(kThisDll.identity, static_cast<std::int32_t>(id));
  if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
  // A null params counts as no arguments, which is enough for a property read; a put then fails on
  // its missing named argument.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  DISPPARAMS& p = params != nullptr ? *params : none;
  CallKind kind = CallKind::Method;
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    if (m->kind != MemberKind::PropertyGetPut) return DISP_E_MEMBERNOTFOUND;
    // Automation passes the new value as the one named argument, under the reserved id
    // DISPID_PROPERTYPUT.
    if (p.cNamedArgs != 1 || p.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      return DISP_E_PARAMNOTOPTIONAL;
    }
    kind = CallKind::PropertyPut;
  } else if (m->kind != MemberKind::Method) {
    // Either flag will do for a read: some automation callers cannot tell a property read from a
    // method call and set both.
    if ((flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) == 0) return DISP_E_MEMBERNOTFOUND;
    kind = CallKind::PropertyGet;
  } else {
    // The property-get flag alone may run a method only when it has no parameters, as in a script
    // that names it without parentheses.
    if ((flags & DISPATCH_METHOD) == 0 &&
        !((flags & DISPATCH_PROPERTYGET) != 0 && m->params.empty())) {
      return DISP_E_MEMBERNOTFOUND;
    }
    if (p.cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  }
  return self->call(*m, kind, p, result, info);
}

// The interface's own slots: every argument is one machine word (pointers,
// LONG), so one thunk per slot and argument count covers every member.
HRESULT SlotCall(DevObjCom* self, std::size_t slot, const std::uintptr_t* words,
                 std::size_t count) {
  // Rebuilds an automation argument list from the raw words, so that both routes meet in
  // DevObjCom::call. The argument VARIANTs borrow the caller's strings and pointers and must not
  // be cleared here; answer is the one that is owned.
  const Slot& s = Slots()[slot];
  const MemberEntry& m = *s.member;
  std::vector<VARIANTARG> rgvarg;
  VARIANT* result = nullptr;
  VARIANT answer;
  VariantInit(&answer);
  CallKind kind = CallKind::Method;
  const bool put = s.use == SlotUse::Put;
  if (put) {
    kind = CallKind::PropertyPut;
    VARIANTARG v;
    VariantInit(&v);
    if (m.type == TypeCode::Text) {
      v.vt = VT_BSTR;
      v.bstrVal = reinterpret_cast<BSTR>(words[0]);
    } else {
      v.vt = VT_I4;
      // On 64-bit Windows a LONG fills only the lower half of its word and the upper half is
      // undefined, so the word is cut to 32 bits first: 0xFFFFFFFF becomes -1.
      v.lVal = static_cast<LONG>(static_cast<std::uint32_t>(words[0]));
    }
    rgvarg.push_back(v);
  } else {
    if (s.use == SlotUse::Get) kind = CallKind::PropertyGet;
    const std::size_t n = kind == CallKind::Method ? m.params.size() : 0;
    rgvarg.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // rgvarg runs last to first: with three parameters, words[0] goes to rgvarg[2] and words[2]
      // to rgvarg[0].
      VARIANTARG& v = rgvarg[n - 1 - i];
      VariantInit(&v);
      switch (m.params[i].type) {
        case TypeCode::Object:
          if (words[i] == 0) return E_POINTER;
          v.vt = VT_BYREF | VT_DISPATCH;
          v.ppdispVal = reinterpret_cast<IDispatch**>(words[i]);
          break;
        case TypeCode::Text:
          v.vt = VT_BSTR;
          v.bstrVal = reinterpret_cast<BSTR>(words[i]);
          break;
        default:
          if (words[i] == 0) return E_POINTER;
          v.vt = VT_BYREF | VT_VARIANT;
          v.pvarVal = reinterpret_cast<VARIANT*>(words[i]);
          break;
      }
    }
    // The result pointer follows the n parameters; for a get, n is 0 and it is words[0]. Checking
    // it before the call keeps the member from running when its answer could not be delivered.
    if (words[n] == 0) return E_POINTER;
    result = &answer;
  }
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{rgvarg.data(), put ? &putId : nullptr, static_cast<UINT>(rgvarg.size()),
                    put ? 1U : 0U};
  // There is no EXCEPINFO on this route: the details of a failure travel in the thread's error
  // info, and the HRESULT is returned directly.
  const HRESULT hr = self->call(m, kind, params, result, nullptr);
  if (FAILED(hr) || result == nullptr) {
    VariantClear(&answer);
    return hr;
  }
  const std::uintptr_t out = words[count - 1];
  if (m.type == TypeCode::Text) {
    VARIANT text;
    VariantInit(&text);
    // The new string passes to the caller, so text is not cleared. An answer that cannot be
    // converted becomes an empty string here, or 0 in the number branch, and the call still
    // succeeds.
    const HRESULT c = VariantChangeType(&text, &answer, 0, VT_BSTR);
    *reinterpret_cast<BSTR*>(out) = SUCCEEDED(c) ? text.bstrVal : SysAllocString(L"");
  } else {
    VARIANT number;
    VariantInit(&number);
    const HRESULT c = VariantChangeType(&number, &answer, 0, VT_I4);
    *reinterpret_cast<LONG*>(out) = SUCCEEDED(c) ? number.lVal : 0;
  }
  VariantClear(&answer);
  return S_OK;
}

template <std::size_t Slot, std::size_t... I>
HRESULT STDMETHODCALLTYPE SlotThunk(DevObjCom* self,
                                    std::conditional_t<true, std::uintptr_t, decltype(I)>... w) {
  const std::array<std::uintptr_t, sizeof...(I)> words{w...};
  return Guarded([&] { return SlotCall(self, Slot, words.data(), words.size()); });
}

// Turns a word count into the index pack that SlotThunk needs: slot 4 with 3 words gives the thunk
// with indices 0, 1, 2, which takes self and three words.
template <std::size_t Slot, std::size_t Words>
const void* ThunkFor() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return reinterpret_cast<const void*>(&SlotThunk<Slot, I...>);
  }
  (std::make_index_sequence<Words>{});
}

// One row per slot, one column per word count from 0 to 6. A larger kMaxWords needs more columns
// written here, because unlisted ones would be null.
template <std::size_t... S>
auto MakeThunkTable(std::index_sequence<S...>) {
  return std::array<std::array<const void*, kMaxWords + 1>, kMaxSlots>{
      {{ThunkFor<S, 0>(), ThunkFor<S, 1>(), ThunkFor<S, 2>(), ThunkFor<S, 3>(), ThunkFor<S, 4>(),
        ThunkFor<S, 5>(), ThunkFor<S, 6>()}...}};
}

// Machine words a slot takes after `this`: its parameters and the result
// pointer, or the put value.
std::size_t SlotWords(const Slot& s) {
  return s.use == SlotUse::Put ? 1 : WordsOf(*s.member);
}

const void* const* DevVtable() {
  // Shared by the device objects, which keep its data() as their vtable pointer, so it must not
  // change once built. The first seven entries are IUnknown and IDispatch in their fixed order;
  // slot k follows at index 7 + k.
  static const std::vector<const void*> table = [] {
    static const auto thunks = MakeThunkTable(std::make_index_sequence<kMaxSlots>{});
    std::vector<const void*> t{reinterpret_cast<const void*>(&DevQueryInterface),
                               reinterpret_cast<const void*>(&DevAddRef),
                               reinterpret_cast<const void*>(&DevRelease),
                               reinterpret_cast<const void*>(&DevGetTypeInfoCount),
                               reinterpret_cast<const void*>(&DevGetTypeInfo),
                               reinterpret_cast<const void*>(&DevGetIDsOfNames),
                               reinterpret_cast<const void*>(&DevInvoke)};
    const auto& slots = Slots();
    // ComponentOfDll has checked that every slot has its thunk.
    for (std::size_t k = 0; k < slots.size(); ++k) {
      // A method with two parameters takes three words, the third for the result pointer, and so
      // gets the thunk in column 3.
      t.push_back(thunks[k][SlotWords(slots[k])]);
    }
    return t;
  }();
  return table.data();
}

HRESULT ErrorInfoFace::QueryInterface(REFIID riid, void** ppv) {
  // The face has no identity or count of its own, so a reference taken through it keeps the whole
  // device object alive.
  return DevQueryInterface(impl_from(this), riid, ppv);
}
ULONG ErrorInfoFace::AddRef() {
  return DevAddRef(impl_from(this));
}
ULONG ErrorInfoFace::Release() {
  return DevRelease(impl_from(this));
}
HRESULT ErrorInfoFace::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == ToGuid(kThisDll.identity.iface) ? S_OK : S_FALSE;
}

}  // namespace

HRESULT CreateDevObjDispatch(REFIID riid, void** ppv) {
  std::shared_ptr<DevObj> object;
  const void* const* vtable = nullptr;
  try {
    object = kThisDll.create();
    vtable = DevVtable();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  auto* com = new (std::nothrow) DevObjCom(vtable, object);
  if (com == nullptr) return E_OUTOFMEMORY;
  com->trace = AttachDllTrace(*object);
  ++ModuleCount();
  const HRESULT hr = DevQueryInterface(com, riid, ppv);
  DevRelease(com);
  return hr;
}

}  // namespace qz::com
