/*
 * Presents the device object as a COM dual interface. Both call paths, DevInvoke by identifier and
 * SlotCall through the vtable, end in DevObjCom::call, which runs the member and turns exceptions
 * into HRESULTs. The vtable is built once from the member table and shared by the objects. Clients
 * come in through DllGetClassObject and the static factory; device objects, factory references and
 * locks share the module count that DllCanUnloadNow reads. For the setup page this module is
 * itself the client. DllMain must have stored the module handle before the type library or
 * registration asks for the module's path.
 */
#include "frame/com/ComServer.h"

#include <olectl.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "frame/com/ComValue.h"

namespace qz::com {

namespace {

// Set once at process attach. While it is null, GetModuleFileNameW would give the path of the
// host's executable instead of this library's.
HMODULE g_module = nullptr;

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A return value equal to the buffer size means the path was cut, so the buffer doubles (260,
    // 520, ...) until the result is shorter. An empty string reports failure.
    const DWORD n = GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring GuidText(const Guid& g) {
  return Wide(g.toString());
}

GUID ToGuid(const Guid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

// ---- the help viewer: the platform's, on a path in the ANSI code page ----

class WinHelpViewer final : public HelpViewer {
 public:
  [[nodiscard]] std::string libraryFolder() const override {
    std::wstring path = ModulePath();
    const auto slash = path.find_last_of(L"\\/");
    // The separator goes too, so the folder comes back without a trailing slash.
    if (slash != std::wstring::npos) path.resize(slash);
    return Utf8(path.data(), path.size());
  }
  void open(const std::string& path) override {
    const std::wstring wide = Wide(path);
    // The length -1 makes the terminating zero part of n, so the buffer below needs no extra byte
    // for it. When the conversion fails n is 0, and the one-byte buffer stands for an empty path.
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi.data(), n, nullptr, nullptr);
    WinHelpA(nullptr, ansi.c_str(), HELP_CONTEXT, 0);
  }
};

// Static because DllMain hands out its address, which must stay valid while the module is loaded.
WinHelpViewer g_helpViewer;

// ---- the device object: a dual interface built from the member table ----

// One slot of the interface after IDispatch's seven: a member, and for a
// read/write property whether this is its put.
struct Slot {
  // Points into the component's member table, which must therefore stay in place as long as the
  // slots are used.
  const MemberEntry* member;
  bool put;
};

// The order here is the order of the vtable and must match the interface in the type library. A
// read/write property takes two neighbouring slots, get before put: a method, such a property and
// a method give slots 0, 1 and 2, and 3, at vtable positions 7 to 10.
std::vector<Slot> BuildSlots(const ComponentIdentity& c) {
  std::vector<Slot> slots;
  for (const MemberEntry& m : c.members) {
    slots.push_back({&m, false});
    if (m.kind == MemberKind::PropertyGetPut) slots.push_back({&m, true});
  }
  return slots;
}

const std::vector<Slot>& Slots() {
  static const std::vector<Slot> slots = BuildSlots(ThisComponent());
  return slots;
}

// Variant parameters may be script arrays (the channel arrays from JScript).
std::uint32_t ScriptArrayMask(const MemberEntry& m) {
  // Bit i stands for parameter i, counted from the left: Variants at positions 0 and 2 give 5. The
  // bound of 32 keeps the shift within the mask.
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < m.params.size() && i < 32; ++i) {
    if (m.params[i].type == TypeCode::Variant) mask |= 1U << i;
  }
  return mask;
}

struct DevObjCom;

// A COM interface pointer must point at a vtable pointer, so the second interface needs a small
// block of its own. The owner leads from there back to the object, whose reference count both
// share.
struct ErrorInfoFace {
  const void* const* vtable;
  DevObjCom* owner;
};

struct DevObjCom {
  const void* const* vtable;  // first: the object's address is its _DevObj pointer
  ErrorInfoFace errorFace;
  // Counts the references through both interfaces. It starts at 1 for CreateDevObjDispatch, which
  // gives that one up before it returns.
  std::atomic<ULONG> refs;
  std::shared_ptr<DevObj> object;

  HRESULT call(const MemberEntry& m, CallKind kind, DISPPARAMS& params, VARIANT* result,
               EXCEPINFO* info);
};

ITypeInfo* InterfaceTypeInfo() {
  // Runs on the first request only, and a failure is kept as well: a null result stays null until
  // the module is loaded again.
  static ITypeInfo* info = [] {
    ITypeLib* lib = nullptr;
    ITypeInfo* found = nullptr;
    const std::wstring path = ModulePath();
    // REGKIND_NONE reads the library from the module's own file without touching the registry, so
    // type information does not depend on registration.
    if (SUCCEEDED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib))) {
      const GUID iid = ToGuid(ThisComponent().iface);
      if (FAILED(lib->GetTypeInfoOfGuid(iid, &found))) found = nullptr;
      lib->Release();
    }
    return found;  // kept for the module's lifetime
  }();
  return info;
}

// Nothing may be thrown across the COM boundary, so each exception ends here as an HRESULT. A
// HostError is reported as it is, another standard exception as HostRaised with its text, and the
// rest becomes E_UNEXPECTED. Callers have already matched kind to the member.
HRESULT DevObjCom::call(const MemberEntry& m, CallKind kind, DISPPARAMS& params, VARIANT* result,
                        EXCEPINFO* info) {
  const std::string_view source = ThisComponent().progId;
  try {
    const std::size_t expected =
        kind == CallKind::PropertyPut ? 1 : (kind == CallKind::PropertyGet ? 0 : m.params.size());
    // Arguments are neither optional nor defaulted: a put needs exactly one, a get none, and a
    // method its full parameter list.
    if (params.cArgs != expected) return DISP_E_BADPARAMCOUNT;
    ArgBridge bridge(params, params.cArgs, ScriptArrayMask(m));
    Value answer = object->invokeMember(m, kind, bridge.values());
    // Reached only when the member returned normally; after an exception this step is skipped. It
    // precedes the result, so a failure here leaves the result unwritten.
    bridge.writeBack();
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
  const GUID iid = ToGuid(ThisComponent().iface);
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid) {
    *ppv = self;
  } else if (riid == IID_ISupportErrorInfo) {
    *ppv = &self->errorFace;
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // One count serves both interfaces, so this is right for either pointer handed out.
  ++self->refs;
  return S_OK;
}

ULONG STDMETHODCALLTYPE DevAddRef(DevObjCom* self) {
  return ++self->refs;
}

ULONG STDMETHODCALLTYPE DevRelease(DevObjCom* self) {
  // The count is kept in a local because self may be gone by the return. The module count falls
  // only after the delete, so the module does not report itself unloadable while the object is
  // still being destroyed.
  const ULONG left = --self->refs;
  if (left == 0) {
    delete self;
    --ModuleCount();
  }
  return left;
}

// Answers 0 when the type library cannot be loaded; names and calls still work then, since they
// use the member table.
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
  // The caller gets a reference of its own, while the cached one stays with the module.
  t->AddRef();
  *info = t;
  return S_OK;
}

// Names resolve from the member table, not from the type library: names
// stored there in another code page would not read back right.
HRESULT STDMETHODCALLTYPE DevGetIDsOfNames(DevObjCom* /*self*/, REFIID /*riid*/, LPOLESTR* names,
                                           UINT count, LCID /*lcid*/, DISPID* ids) {
  // names[0] is the member and the others are its parameters. A parameter's identifier is its
  // position, so the third one gets 2. Each output is filled even on failure, with DISPID_UNKNOWN
  // for a name that was not found, and one such name makes the whole call return
  // DISP_E_UNKNOWNNAME.
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  const MemberEntry* m = FindMember(ThisComponent(), Utf8(names[0], wcslen(names[0])));
  HRESULT hr = S_OK;
  ids[0] = m != nullptr ? m->dispid : DISPID_UNKNOWN;
  if (m == nullptr) hr = DISP_E_UNKNOWNNAME;
  for (UINT k = 1; k < count; ++k) {
    ids[k] = DISPID_UNKNOWN;
    // Without a member there is no parameter list to search; hr already holds the error.
    if (m == nullptr) continue;
    const std::string param = Utf8(names[k], wcslen(names[k]));
    for (std::size_t i = 0; i < m->params.size(); ++i) {
      if (NamesEqual(m->params[i].name, param)) ids[k] = static_cast<DISPID>(i);
    }
    if (ids[k] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT STDMETHODCALLTYPE DevInvoke(DevObjCom* self, DISPID id, REFIID /*riid*/, LCID /*lcid*/,
                                    WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* info, UINT* /*argError*/) {
  // The kind of call comes from the flags and the member together. Puts are tested first, then
  // property reads, then methods, and a combination that does not suit the member is answered as
  // member not found.
  const MemberEntry* m = FindMember(ThisComponent(), static_cast<std::int32_t>(id));
  if (m == nullptr) return DISP_E_MEMBERNOTFOUND;
  // A caller may pass no parameter block at all; this empty one lets the checks below and call()
  // work without a null test.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  DISPPARAMS& p = params != nullptr ? *params : none;
  CallKind kind = CallKind::Method;
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    if (m->kind != MemberKind::PropertyGetPut) return DISP_E_MEMBERNOTFOUND;
    // Automation marks the new value of a put as a single named argument with this reserved
    // identifier.
    if (p.cNamedArgs != 1 || p.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      return DISP_E_PARAMNOTOPTIONAL;
    }
    kind = CallKind::PropertyPut;
  } else if (m->kind != MemberKind::Method) {
    // Script hosts may set the method flag when reading a property, so either flag counts as a
    // read.
    if ((flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) == 0) return DISP_E_MEMBERNOTFOUND;
    kind = CallKind::PropertyGet;
  } else {
    // In the same way a method without parameters may be called as if it were a property read; one
    // with parameters needs the method flag.
    if ((flags & DISPATCH_METHOD) == 0 &&
        !((flags & DISPATCH_PROPERTYGET) != 0 && m->params.empty())) {
      return DISP_E_MEMBERNOTFOUND;
    }
    // Arguments are matched by position only, although DevGetIDsOfNames does resolve parameter
    // names.
    if (p.cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  }
  return self->call(*m, kind, p, result, info);
}

// The interface's own slots: every argument is one machine word (pointers,
// LONG), so one thunk per slot and argument count covers every member.
HRESULT SlotCall(DevObjCom* self, std::size_t slot, const std::uintptr_t* words,
                 std::size_t count) {
  // Rebuilds the DISPPARAMS that DevInvoke would have received from the raw words, so that both
  // paths share call(). For a get or a method the last word is the address for the result; for a
  // put the only word is the value.
  const auto& slots = Slots();
  if (slot >= slots.size()) return E_NOTIMPL;
  const Slot& s = slots[slot];
  const MemberEntry& m = *s.member;
  std::vector<VARIANTARG> rgvarg;
  VARIANT* result = nullptr;
  VARIANT answer;
  VariantInit(&answer);
  CallKind kind = CallKind::Method;
  if (s.put) {
    kind = CallKind::PropertyPut;
    VARIANTARG v;
    VariantInit(&v);
    if (m.type == TypeCode::Text) {
      v.vt = VT_BSTR;
      v.bstrVal = reinterpret_cast<BSTR>(words[0]);
    } else {
      v.vt = VT_I4;
      // Only the low 32 bits of the word belong to a LONG; the upper half of a 64-bit word is not
      // defined. 0xFFFFFFFF becomes -1.
      v.lVal = static_cast<LONG>(static_cast<std::uint32_t>(words[0]));
    }
    rgvarg.push_back(v);
  } else {
    if (m.kind != MemberKind::Method) kind = CallKind::PropertyGet;
    const std::size_t n = kind == CallKind::Method ? m.params.size() : 0;
    // The thunk's word count must agree with the member table: the parameters plus the result
    // pointer.
    if (count != n + 1) return E_UNEXPECTED;
    rgvarg.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // DISPPARAMS holds arguments from last to first: with three parameters, words[0] goes to
      // rgvarg[2].
      VARIANTARG& v = rgvarg[n - 1 - i];
      VariantInit(&v);
      switch (m.params[i].type) {
        case TypeCode::Object:
          if (words[i] == 0) return E_POINTER;
          // Objects and variants are passed by reference, so the member can replace what the
          // caller's variable holds. Strings go by value.
          v.vt = VT_BYREF | VT_DISPATCH;
          v.ppdispVal = reinterpret_cast<IDispatch**>(words[i]);
          break;
        case TypeCode::Text:
          v.vt = VT_BSTR;
          // The string still belongs to the caller. That is why rgvarg is never cleared:
          // VariantClear would free memory this function does not own.
          v.bstrVal = reinterpret_cast<BSTR>(words[i]);
          break;
        default:
          if (words[i] == 0) return E_POINTER;
          v.vt = VT_BYREF | VT_VARIANT;
          v.pvarVal = reinterpret_cast<VARIANT*>(words[i]);
          break;
      }
    }
    // Tested before the call, so a member does not run when its answer could not be delivered.
    if (words[n] == 0) return E_POINTER;
    result = &answer;
  }
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{rgvarg.data(), s.put ? &putId : nullptr, static_cast<UINT>(rgvarg.size()),
                    s.put ? 1U : 0U};
  // There is no EXCEPINFO on this path, hence the null.
  const HRESULT hr = self->call(m, kind, params, result, nullptr);
  // A put ends here as well, as it has no result. After a failure the caller's result variable is
  // left untouched.
  if (FAILED(hr) || result == nullptr) {
    VariantClear(&answer);
    return hr;
  }
  const std::uintptr_t out = words[count - 1];
  if (m.type == TypeCode::Text) {
    VARIANT text;
    VariantInit(&text);
    // On success the new string passes to the caller, so text is not cleared. A result that cannot
    // be converted arrives as an empty string, and the call still returns S_OK.
    const HRESULT c = VariantChangeType(&text, &answer, 0, VT_BSTR);
    *reinterpret_cast<BSTR*>(out) = SUCCEEDED(c) ? text.bstrVal : SysAllocString(L"");
  } else {
    VARIANT number;
    VariantInit(&number);
    // Members that are not Text return a LONG here, with 0 for an answer that does not convert. A
    // VT_I4 variant owns nothing, so it needs no clearing.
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
  return SlotCall(self, Slot, words.data(), words.size());
}

template <std::size_t Slot, std::size_t Words>
const void* ThunkFor() {
  // The lambda exists to turn the number Words into the index pack that SlotThunk needs.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return reinterpret_cast<const void*>(&SlotThunk<Slot, I...>);
  }
  (std::make_index_sequence<Words>{});
}

// Limits of the thunk table, to be raised before a component outgrows them: 32 slots, where a
// read/write property counts twice, and 6 words, which is five parameters and the result pointer.
constexpr std::size_t kMaxSlots = 32;
constexpr std::size_t kMaxWords = 6;

template <std::size_t... S>
auto MakeThunkTable(std::index_sequence<S...>) {
  // The row is the slot and the column the word count, from 0 to 6: 32 times 7, or 224 thunks.
  // Thunks must exist at compile time, while the member table is read at run time, so each
  // combination is instantiated.
  return std::array<std::array<const void*, kMaxWords + 1>, kMaxSlots>{
      {{ThunkFor<S, 0>(), ThunkFor<S, 1>(), ThunkFor<S, 2>(), ThunkFor<S, 3>(), ThunkFor<S, 4>(),
        ThunkFor<S, 5>(), ThunkFor<S, 6>()}...}};
}

// Machine words a slot takes after `this`: its parameters and the result
// pointer, or the put value.
std::size_t WordsOf(const Slot& s) {
  if (s.put) return 1;
  // A method with two parameters takes 3 words, a property read 1.
  return (s.member->kind == MemberKind::Method ? s.member->params.size() : 0) + 1;
}

const void* const* DevVtable() {
  // Built once and never changed afterwards, so the pointer handed to each object stays valid. The
  // first seven entries must keep the order of IUnknown and IDispatch, as clients call them by
  // position.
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
    for (std::size_t k = 0; k < slots.size() && k < kMaxSlots; ++k) {
      // Slot k lands at position 7 + k.
      t.push_back(thunks[k][std::min(WordsOf(slots[k]), kMaxWords)]);
    }
    return t;
  }();
  return table.data();
}

// ISupportErrorInfo on the same object.
HRESULT STDMETHODCALLTYPE ErrQueryInterface(ErrorInfoFace* face, REFIID riid, void** ppv) {
  // The three IUnknown calls go to the owner, so that identity and lifetime are those of the
  // device object.
  return DevQueryInterface(face->owner, riid, ppv);
}
ULONG STDMETHODCALLTYPE ErrAddRef(ErrorInfoFace* face) {
  return DevAddRef(face->owner);
}
ULONG STDMETHODCALLTYPE ErrRelease(ErrorInfoFace* face) {
  return DevRelease(face->owner);
}
HRESULT STDMETHODCALLTYPE ErrSupports(ErrorInfoFace* /*face*/, REFIID riid) {
  // Clients ask this before they read error information for a failed slot call; only the
  // component's own interface is confirmed.
  return riid == ToGuid(ThisComponent().iface) ? S_OK : S_FALSE;
}
// In interface order: the three IUnknown methods, then InterfaceSupportsErrorInfo.
const void* const kErrorVtable[] = {
    reinterpret_cast<const void*>(&ErrQueryInterface), reinterpret_cast<const void*>(&ErrAddRef),
    reinterpret_cast<const void*>(&ErrRelease), reinterpret_cast<const void*>(&ErrSupports)};

// ---- class factory ----

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM interfaces have none by design

class DevObjFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      // Raises the module count, so a client that holds the factory keeps the module loaded.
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
    // The device object has no inner IUnknown to give to an outer object, so aggregation is
    // refused.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return CreateDevObjDispatch(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    // Each lock must be matched by an unlock; locks and object references share one counter.
    if (lock) {
      ++ModuleCount();
    } else {
      --ModuleCount();
    }
    return S_OK;
  }
};

DevObjFactory g_factory;

// ---- registration ----

SYSKIND ThisSyskind() {
  // The pointer size tells which platform's type library entry belongs to this module, so a 32-bit
  // build removes the 32-bit one.
  return sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
}

}  // namespace

// Leaves the caller with the only reference, or with none when the interface is not supported. An
// exception while the device is created is reported as E_OUTOFMEMORY, whatever its cause.
HRESULT CreateDevObjDispatch(REFIID riid, void** ppv) {
  std::shared_ptr<DevObj> object;
  try {
    object = CreateDevObj();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  auto* com = new (std::nothrow) DevObjCom{DevVtable(), {kErrorVtable, nullptr}, {1}, object};
  if (com == nullptr) return E_OUTOFMEMORY;
  // The owner can be set only now, as the object's address was not known during its
  // initialisation.
  com->errorFace.owner = com;
  // Must come before DevRelease, which lowers this count again if it deletes the object.
  ++ModuleCount();
  const HRESULT hr = DevQueryInterface(com, riid, ppv);
  // Gives up the initial reference. After a successful query the count goes from 2 to 1; after a
  // failed one it goes from 1 to 0 and the object is deleted.
  DevRelease(com);
  return hr;
}

// ---- the setup page component, created by class identifier ----

namespace {

class ComSetupPage final : public SetupPage {
 public:
  // Takes a reference of its own, released in the destructor; the creator still has to release the
  // one it holds.
  explicit ComSetupPage(IDispatch* page) : remote_(page), page_(page) { page_->AddRef(); }
  ~ComSetupPage() override { page_->Release(); }
  ComSetupPage(const ComSetupPage&) = delete;
  ComSetupPage& operator=(const ComSetupPage&) = delete;

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override {
    return remote_.invoke(name, kind, args);
  }

  // Calls through the vtable instead of by name. The three objects are passed by reference and the
  // page may replace them, so they are read back after the call. The caller's values change only
  // when the page reports success.
  std::int32_t firstMethod(Value& savObj, Value& datObj, Value& parent) override {
    IDispatch* face = nullptr;
    const GUID iid = ToGuid(kSetupPageInterface);
    HRESULT hr = page_->QueryInterface(iid, reinterpret_cast<void**>(&face));
    if (FAILED(hr)) throw ErrorOf(hr, nullptr);
    using First =
        HRESULT(STDMETHODCALLTYPE*)(IDispatch*, IDispatch**, IDispatch**, IDispatch**, LONG*);
    // The first method after IDispatch's seven.
    auto first = reinterpret_cast<First>((*reinterpret_cast<void***>(face))[7]);
    const std::array<ObjectRef, 3> objects{ToObject(savObj), ToObject(datObj), ToObject(parent)};
    std::array<IDispatch*, 3> refs{DispatchOf(objects[0]), DispatchOf(objects[1]),
                                   DispatchOf(objects[2])};
    LONG result = 0;
    hr = first(face, &refs[0], &refs[1], &refs[2], &result);
    face->Release();
    // Turns a returned pointer into a Value and releases the reference it carries. The variant
    // only borrows the pointer and is not cleared. A null pointer becomes an object value holding
    // Nothing, not an empty value.
    auto take = [](IDispatch* d) {
      Value v;
      if (d == nullptr) return Value(ObjectRef());
      VARIANT var;
      var.vt = VT_DISPATCH;
      var.pdispVal = d;
      v = FromVariant(var);
      d->Release();
      return v;
    };
    // All three are taken before hr is tested, so their references are released on failure too.
    Value sav = take(refs[0]);
    Value dat = take(refs[1]);
    Value par = take(refs[2]);
    if (FAILED(hr)) throw ErrorOf(hr, nullptr);
    savObj = std::move(sav);
    datObj = std::move(dat);
    parent = std::move(par);
    return result;
  }

 private:
  RemoteObject remote_;
  IDispatch* page_;
};

class ComSetupPageFactory final : public SetupPageFactory {
 public:
  std::shared_ptr<SetupPage> create() override {
    IDispatch* page = nullptr;
    const GUID clsid = ToGuid(kSetupPageClass);
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                        IID_IDispatch, reinterpret_cast<void**>(&page));
    // A success code with a null pointer counts as a failure and is reported as E_FAIL.
    if (FAILED(hr) || page == nullptr) throw ErrorOf(FAILED(hr) ? hr : E_FAIL, nullptr);
    auto out = std::make_shared<ComSetupPage>(page);
    // The page object added its own reference, so the one from CoCreateInstance ends here.
    page->Release();
    return out;
  }
};

}  // namespace

std::shared_ptr<SetupPageFactory> MakeSetupPageFactory() {
  return std::make_shared<ComSetupPageFactory>();
}

}  // namespace qz::com

// ---- the module's exports ----

using qz::com::g_module;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    // Thread attach and detach need no work here, so the loader is told not to report them.
    DisableThreadLibraryCalls(instance);
    qz::SetHelpViewer(&qz::com::g_helpViewer);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // The module serves a single class. The factory is static, so nothing is allocated for the
  // request.
  if (rclsid != qz::com::ToGuid(qz::com::ThisComponent().coclass)) {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return qz::com::g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  // The count covers living device objects, factory references and server locks; while one of them
  // remains, unloading would leave clients with pointers into unmapped code.
  return qz::com::ModuleCount().load() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  using namespace qz::com;
  const qz::ComponentIdentity& c = ThisComponent();
  const std::wstring path = ModulePath();
  ITypeLib* lib = nullptr;
  // Loads the type library from this module's own file and registers it in the same step. If that
  // fails, no class key has been written yet.
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &lib);
  if (FAILED(hr)) return SELFREG_E_TYPELIB;
  lib->Release();
  const std::wstring clsid = L"CLSID\\" + GuidText(c.coclass);
  const std::wstring progId = Wide(c.progId);
  const std::wstring version =
      std::to_wstring(c.versionMajor) + L"." + std::to_wstring(c.versionMinor);
  // Each write runs only if those before it succeeded, so rc keeps the first error. Keys written
  // up to that point remain.
  LONG rc = SetClassesKey(clsid, nullptr, progId);
  if (rc == ERROR_SUCCESS) rc = SetClassesKey(clsid + L"\\InprocServer32", nullptr, path);
  // Tells COM to run the object in a single-threaded apartment, so calls from other apartments are
  // marshalled to its thread.
  if (rc == ERROR_SUCCESS)
    rc = SetClassesKey(clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
  if (rc == ERROR_SUCCESS) rc = SetClassesKey(clsid + L"\\ProgID", nullptr, progId);
  if (rc == ERROR_SUCCESS) rc = SetClassesKey(clsid + L"\\TypeLib", nullptr, GuidText(c.library));
  if (rc == ERROR_SUCCESS) rc = SetClassesKey(clsid + L"\\VERSION", nullptr, version);
  // The class key names the ProgID and this key leads back to the class, so clients can look it up
  // in either direction.
  if (rc == ERROR_SUCCESS) rc = SetClassesKey(progId, nullptr, progId);
  if (rc == ERROR_SUCCESS) rc = SetClassesKey(progId + L"\\CLSID", nullptr, GuidText(c.coclass));
  return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  using namespace qz::com;
  const qz::ComponentIdentity& c = ThisComponent();
  // Removes the type library and the interface entries it registered.
  const HRESULT tl =
      UnRegisterTypeLib(ToGuid(c.library), c.versionMajor, c.versionMinor, 0, ThisSyskind());
  const std::wstring clsid = L"CLSID\\" + GuidText(c.coclass);
  const std::wstring progId = Wide(c.progId);
  // Both trees are tried even if the first deletion fails. A key that is already absent counts as
  // removed, so unregistering twice still succeeds.
  const LONG a = RegDeleteTreeW(HKEY_CLASSES_ROOT, clsid.c_str());
  const LONG b = RegDeleteTreeW(HKEY_CLASSES_ROOT, progId.c_str());
  const bool ok = (a == ERROR_SUCCESS || a == ERROR_FILE_NOT_FOUND) &&
                  (b == ERROR_SUCCESS || b == ERROR_FILE_NOT_FOUND);
  // A type library that was not registered is not an error here.
  (void)tl;
  return ok ? S_OK : SELFREG_E_CLASS;
}
