// qztlbgen: builds the type library of one component from its member table.
//
//   qztlbgen <libraryName> <win32|win64> <out.tlb>
//   qztlbgen --identities
//   qztlbgen --registration
//
// The second form prints one line per component, for the registration
// checks: file stem, ProgID, library identifier, library version as the
// registry spells it, class identifier, interface identifier. The third
// prints the registry rows of each component's self-registration, tab
// separated: "row <stem> <key> <value name> <value>" (the library file as
// <module>), then "root <stem> <key>" for each tree unregistration removes.
//
// The library holds the enumerations, the dual interface `_DevObj` and the
// creatable class `DevObj`. Interface functions follow the device object's
// slot order (frame/com/Slots.h): after the seven methods of IDispatch the
// k-th function sits in vtable slot 7 + k.
//
// Names are stored in the ANSI code page, so the generator runs with the
// Chinese code page (936) in force; it reads the written library back and
// fails unless every name and help text survived the round trip.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "components/Components.h"
#include "frame/DevObj.h"
#include "frame/com/Convert.h"
#include "frame/com/Registration.h"
#include "frame/com/Slots.h"

namespace {

using qz::ComponentIdentity;
using qz::MemberEntry;
using qz::MemberKind;
using qz::TypeCode;
using qz::com::kDispatchSlots;
using qz::com::Slot;
using qz::com::SlotsOf;
using qz::com::SlotUse;
using qz::com::ToGuid;
using qz::com::Utf8;

// A failed step: what was attempted and the HRESULT it gave.
struct Failure : std::runtime_error {
  Failure(const std::string& what, HRESULT hr)
      : std::runtime_error(what + " (HRESULT 0x" + Hex(hr) + ")") {}
  static std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lX", static_cast<unsigned long>(hr));
    return buf;
  }
};

void Check(HRESULT hr, const std::string& what) {
  if (hr < 0) throw Failure(what, hr);
}

[[noreturn]] void Mismatch(const std::string& what) {
  throw std::runtime_error("type library read back wrong: " + what);
}

// Owns one interface reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  T** put() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR* put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  [[nodiscard]] std::wstring str() const {
    return b_ == nullptr ? std::wstring() : std::wstring(b_, SysStringLen(b_));
  }

 private:
  BSTR b_ = nullptr;
};

// Member table text as the creation interfaces take it.
std::wstring Wide(std::string_view utf8) {
  std::optional<std::wstring> wide = qz::com::WideIfValid(utf8);
  if (!wide) throw std::runtime_error("member table text is not UTF-8: " + std::string(utf8));
  return std::move(*wide);
}

// Wide-string pointer for the creation interfaces, which take non-const text.
LPOLESTR Ole(std::wstring& text) {
  return text.data();
}

// One function of `_DevObj` as it goes into the interface.
struct FuncPlan {
  const MemberEntry* member;
  INVOKEKIND invoke;
};

INVOKEKIND InvokeKindOf(SlotUse use) {
  switch (use) {
    case SlotUse::Method:
      return INVOKE_FUNC;
    case SlotUse::Get:
      return INVOKE_PROPERTYGET;
    case SlotUse::Put:
      return INVOKE_PROPERTYPUT;
  }
  return INVOKE_FUNC;
}

// The interface's functions in the device object's slot order.
std::vector<FuncPlan> PlanFunctions(const ComponentIdentity& c) {
  std::vector<FuncPlan> plan;
  for (const Slot& s : SlotsOf(c)) plan.push_back({s.member, InvokeKindOf(s.use)});
  return plan;
}

// Type descriptions of one function's parameters. Pointer targets live in
// `pointees`, whose addresses must stay put while the descriptions are used.
struct ParamTypes {
  std::vector<ELEMDESC> params;
  std::vector<TYPEDESC> pointees;
};

class Generator {
 public:
  Generator(const ComponentIdentity& c, SYSKIND syskind, std::wstring out)
      : c_(c), syskind_(syskind), out_(std::move(out)) {}

  void build() {
    Check(CreateTypeLib2(syskind_, out_.c_str(), lib_.put()), "CreateTypeLib2");
    const GUID libid = ToGuid(c_.library);
    Check(lib_->SetGuid(libid), "library GUID");
    std::wstring name = Wide(c_.libraryName);
    Check(lib_->SetName(Ole(name)), "library name");
    Check(lib_->SetVersion(c_.versionMajor, c_.versionMinor), "library version");
    Check(lib_->SetLcid(0), "library locale");
    std::wstring help = Wide(c_.libraryHelpString);
    Check(lib_->SetDocString(Ole(help)), "library help string");
    if (!c_.libraryHelpFile.empty()) {
      std::wstring file = Wide(c_.libraryHelpFile);
      Check(lib_->SetHelpFileName(Ole(file)), "library help file");
    }

    for (const qz::EnumDesc& e : c_.enums) addEnum(e);
    addInterface();
    addClass();
    Check(lib_->SaveAllChanges(), "writing the type library");
  }

 private:
  void addEnum(const qz::EnumDesc& e) {
    std::wstring name = Wide(e.name);
    Ref<ICreateTypeInfo> info;
    Check(lib_->CreateTypeInfo(Ole(name), TKIND_ENUM, info.put()),
          "enumeration " + std::string(e.name));
    const GUID guid = ToGuid(e.guid);
    Check(info->SetGuid(guid), "enumeration GUID");
    Check(info->SetAlignment(4), "enumeration alignment");
    UINT index = 0;
    for (const qz::EnumMember& m : e.members) {
      VARIANT value;
      VariantInit(&value);
      value.vt = VT_I4;
      value.lVal = m.value;
      VARDESC var{};
      var.memid = static_cast<MEMBERID>(0x40000000 + index);
      var.lpvarValue = &value;
      var.elemdescVar.tdesc.vt = VT_I4;
      var.varkind = VAR_CONST;
      Check(info->AddVarDesc(index, &var), "enumeration member " + std::string(m.name));
      std::wstring member = Wide(m.name);
      Check(info->SetVarName(index, Ole(member)), "enumeration member name");
      ++index;
    }
    Check(info->LayOut(), "enumeration layout");
    Ref<ITypeInfo> typeInfo;
    Check(info->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(typeInfo.put())),
          "enumeration type info");
    enums_[std::string(e.name)] = typeInfo.get();
    typeInfo.get()->AddRef();
  }

  ParamTypes paramTypes(ICreateTypeInfo* info, const FuncPlan& f) {
    const MemberEntry& m = *f.member;
    ParamTypes t;
    // Every pointer target is reserved first so that the vector never moves.
    t.pointees.reserve(m.params.size() + 1);
    auto pointer = [&](VARTYPE vt, USHORT flags, HREFTYPE href = 0) {
      TYPEDESC target{};
      target.vt = vt;
      if (vt == VT_USERDEFINED) target.hreftype = href;
      t.pointees.push_back(target);
      ELEMDESC d{};
      d.tdesc.vt = VT_PTR;
      d.tdesc.lptdesc = &t.pointees.back();
      d.paramdesc.wParamFlags = flags;
      return d;
    };
    auto plain = [](VARTYPE vt, USHORT flags, HREFTYPE href = 0) {
      ELEMDESC d{};
      d.tdesc.vt = vt;
      if (vt == VT_USERDEFINED) d.tdesc.hreftype = href;
      d.paramdesc.wParamFlags = flags;
      return d;
    };
    constexpr USHORT kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;
    constexpr USHORT kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

    if (f.invoke == INVOKE_FUNC) {
      for (const qz::ParamDesc& p : m.params) {
        switch (p.type) {
          case TypeCode::Object:
            t.params.push_back(pointer(VT_DISPATCH, kInOut));
            break;
          case TypeCode::Text:
            t.params.push_back(plain(VT_BSTR, PARAMFLAG_FIN));
            break;
          case TypeCode::Variant:
            t.params.push_back(pointer(VT_VARIANT, kInOut));
            break;
          case TypeCode::Int32:
          case TypeCode::Enum:
            throw std::runtime_error("parameter type not used by the interface: " +
                                     std::string(p.name));
        }
      }
      t.params.push_back(pointer(m.type == TypeCode::Text ? VT_BSTR : VT_I4, kRetval));
      return t;
    }

    VARTYPE vt = VT_I4;
    HREFTYPE href = 0;
    if (m.type == TypeCode::Text) {
      vt = VT_BSTR;
    } else if (m.type == TypeCode::Enum) {
      auto it = enums_.find(std::string(m.enumName));
      if (it == enums_.end()) {
        throw std::runtime_error("property " + std::string(m.name) + " names unknown enumeration " +
                                 std::string(m.enumName));
      }
      Check(info->AddRefTypeInfo(it->second, &href), "enumeration reference");
      vt = VT_USERDEFINED;
    }
    if (f.invoke == INVOKE_PROPERTYGET) {
      t.params.push_back(pointer(vt, kRetval, href));
    } else {
      t.params.push_back(plain(vt, PARAMFLAG_FIN, href));
    }
    return t;
  }

  void addInterface() {
    Ref<ICreateTypeInfo> info;
    std::wstring name = L"_DevObj";
    Check(lib_->CreateTypeInfo(Ole(name), TKIND_INTERFACE, info.put()), "interface _DevObj");
    const GUID iid = ToGuid(c_.iface);
    Check(info->SetGuid(iid), "interface GUID");
    Check(info->SetTypeFlags(TYPEFLAG_FDUAL | TYPEFLAG_FHIDDEN | TYPEFLAG_FNONEXTENSIBLE |
                             TYPEFLAG_FOLEAUTOMATION),
          "interface flags");

    Ref<ITypeLib> stdole;
    Check(LoadTypeLib(L"stdole2.tlb", stdole.put()), "loading stdole2.tlb");
    Ref<ITypeInfo> dispatch;
    Check(stdole->GetTypeInfoOfGuid(IID_IDispatch, dispatch.put()), "IDispatch type info");
    HREFTYPE base = 0;
    Check(info->AddRefTypeInfo(dispatch.get(), &base), "IDispatch reference");
    Check(info->AddImplType(0, base), "IDispatch as base");

    const std::vector<FuncPlan> plan = PlanFunctions(c_);
    const SHORT pointerSize = syskind_ == SYS_WIN64 ? 8 : 4;
    UINT index = 0;
    for (const FuncPlan& f : plan) {
      const MemberEntry& m = *f.member;
      ParamTypes types = paramTypes(info.get(), f);
      FUNCDESC func{};
      func.memid = m.dispid;
      func.lprgelemdescParam = types.params.data();
      func.funckind = FUNC_PUREVIRTUAL;
      func.invkind = f.invoke;
      func.callconv = CC_STDCALL;
      func.cParams = static_cast<SHORT>(types.params.size());
      func.cParamsOpt = 0;
      func.oVft =
          static_cast<SHORT>((kDispatchSlots + index) * static_cast<std::size_t>(pointerSize));
      func.elemdescFunc.tdesc.vt = VT_HRESULT;
      const std::string what = std::string(m.name);
      Check(info->AddFuncDesc(index, &func), "function " + what);

      // Names: the function, then its parameters. The value parameter of a
      // property put carries no name of its own.
      std::vector<std::wstring> names{Wide(m.name)};
      if (f.invoke == INVOKE_FUNC) {
        for (const qz::ParamDesc& p : m.params) names.push_back(Wide(p.name));
        names.emplace_back(m.type == TypeCode::Text ? L"name" : L"result");
      } else if (f.invoke == INVOKE_PROPERTYGET) {
        names.emplace_back(L"value");
      }
      std::vector<LPOLESTR> raw;
      for (std::wstring& n : names) raw.push_back(Ole(n));
      Check(info->SetFuncAndParamNames(index, raw.data(), static_cast<UINT>(raw.size())),
            "names of " + what);
      if (!m.help.empty()) {
        std::wstring help = Wide(m.help);
        Check(info->SetFuncDocString(index, Ole(help)), "help string of " + what);
      }
      ++index;
    }
    Check(info->LayOut(), "interface layout");
    Check(info->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(iface_.put())),
          "interface type info");
  }

  void addClass() {
    Ref<ICreateTypeInfo> info;
    std::wstring name = L"DevObj";
    Check(lib_->CreateTypeInfo(Ole(name), TKIND_COCLASS, info.put()), "class DevObj");
    const GUID clsid = ToGuid(c_.coclass);
    Check(info->SetGuid(clsid), "class GUID");
    Check(info->SetTypeFlags(TYPEFLAG_FCANCREATE), "class flags");
    HREFTYPE href = 0;
    Check(info->AddRefTypeInfo(iface_.get(), &href), "interface reference");
    Check(info->AddImplType(0, href), "class interface");
    Check(info->SetImplTypeFlags(0, IMPLTYPEFLAG_FDEFAULT), "default interface");
    Check(info->LayOut(), "class layout");
  }

 public:
  ~Generator() {
    for (auto& [name, info] : enums_) info->Release();
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

 private:
  const ComponentIdentity& c_;
  SYSKIND syskind_;
  std::wstring out_;
  Ref<ICreateTypeLib2> lib_;
  std::map<std::string, ITypeInfo*> enums_;
  Ref<ITypeInfo> iface_;
};

// ---- Reading the written library back ----

void Expect(const std::wstring& got, std::string_view want, const std::string& what) {
  if (got != Wide(want)) {
    Mismatch(what + ": \"" + Utf8(got) + "\", expected \"" + std::string(want) + "\"");
  }
}

void VerifyEnum(ITypeLib* lib, const qz::EnumDesc& e) {
  Ref<ITypeInfo> info;
  Check(lib->GetTypeInfoOfGuid(ToGuid(e.guid), info.put()),
        "finding enumeration " + std::string(e.name));
  Bstr name;
  Check(info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr), "enum name");
  Expect(name.str(), e.name, "enumeration name");
  TYPEATTR* attr = nullptr;
  Check(info->GetTypeAttr(&attr), "enumeration attributes");
  const bool isEnum = attr->typekind == TKIND_ENUM;
  const std::size_t count = attr->cVars;
  info->ReleaseTypeAttr(attr);
  if (!isEnum || count != e.members.size()) Mismatch("enumeration " + std::string(e.name));
  for (UINT i = 0; i < count; ++i) {
    VARDESC* var = nullptr;
    Check(info->GetVarDesc(i, &var), "enumeration member");
    const bool value = var->varkind == VAR_CONST && var->lpvarValue != nullptr &&
                       var->lpvarValue->vt == VT_I4 && var->lpvarValue->lVal == e.members[i].value;
    const MEMBERID memid = var->memid;
    info->ReleaseVarDesc(var);
    Bstr member;
    Check(info->GetDocumentation(memid, member.put(), nullptr, nullptr, nullptr), "member name");
    Expect(member.str(), e.members[i].name, "member of " + std::string(e.name));
    if (!value) Mismatch("value of " + std::string(e.members[i].name));
  }
}

void VerifyInterface(ITypeLib* lib, const ComponentIdentity& c) {
  Ref<ITypeInfo> dispInfo;
  Check(lib->GetTypeInfoOfGuid(ToGuid(c.iface), dispInfo.put()), "finding _DevObj");
  // A dual interface is found as its dispatch side; the vtable side holds the
  // functions with their slots.
  Ref<ITypeInfo> info;
  HREFTYPE href = 0;
  Check(dispInfo->GetRefTypeOfImplType(static_cast<UINT>(-1), &href), "vtable side of _DevObj");
  Check(dispInfo->GetRefTypeInfo(href, info.put()), "vtable side of _DevObj");

  TYPEATTR* attr = nullptr;
  Check(info->GetTypeAttr(&attr), "interface attributes");
  const WORD flags = attr->wTypeFlags;
  const std::size_t count = attr->cFuncs;
  const bool isInterface = attr->typekind == TKIND_INTERFACE;
  info->ReleaseTypeAttr(attr);
  constexpr WORD kFlags =
      TYPEFLAG_FDUAL | TYPEFLAG_FHIDDEN | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION;
  if (!isInterface || (flags & kFlags) != kFlags) Mismatch("_DevObj kind or flags");

  const std::vector<FuncPlan> plan = PlanFunctions(c);
  if (count != plan.size()) Mismatch("_DevObj function count");
  int slotSize = 0;
  for (UINT i = 0; i < count; ++i) {
    FUNCDESC* func = nullptr;
    Check(info->GetFuncDesc(i, &func), "function");
    const MEMBERID memid = func->memid;
    const INVOKEKIND invoke = func->invkind;
    const SHORT oVft = func->oVft;
    const SHORT params = func->cParams;
    info->ReleaseFuncDesc(func);
    const MemberEntry& m = *plan[i].member;
    // Slots follow the plan: 7 + index, in pointers of one size.
    const int first = static_cast<int>(kDispatchSlots);
    if (slotSize == 0 && oVft % (first + static_cast<int>(i)) == 0) slotSize = oVft / first;
    if (oVft != (first + static_cast<int>(i)) * slotSize || (slotSize != 4 && slotSize != 8)) {
      Mismatch("vtable slot of " + std::string(m.name));
    }
    if (memid != m.dispid || invoke != plan[i].invoke) Mismatch("function " + std::string(m.name));

    std::vector<BSTR> names(static_cast<std::size_t>(params) + 1, nullptr);
    UINT got = 0;
    Check(info->GetNames(memid, names.data(), static_cast<UINT>(names.size()), &got), "names");
    std::vector<std::wstring> texts;
    for (UINT k = 0; k < got; ++k) {
      texts.emplace_back(names[k], SysStringLen(names[k]));
      SysFreeString(names[k]);
    }
    if (texts.empty()) Mismatch("no name for " + std::string(m.name));
    Expect(texts[0], m.name, "function name");
    if (plan[i].invoke == INVOKE_FUNC) {
      for (std::size_t k = 0; k < m.params.size(); ++k) {
        if (k + 1 >= texts.size()) Mismatch("parameters of " + std::string(m.name));
        Expect(texts[k + 1], m.params[k].name, "parameter of " + std::string(m.name));
      }
    }
    Bstr help;
    Check(info->GetDocumentation(memid, nullptr, help.put(), nullptr, nullptr), "help string");
    Expect(help.str(), m.help, "help string of " + std::string(m.name));
  }
}

void Verify(const std::wstring& path, const ComponentIdentity& c) {
  Ref<ITypeLib> lib;
  Check(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put()), "reading the type library back");
  TLIBATTR* attr = nullptr;
  Check(lib->GetLibAttr(&attr), "library attributes");
  const bool same = IsEqualGUID(attr->guid, ToGuid(c.library)) &&
                    attr->wMajorVerNum == c.versionMajor && attr->wMinorVerNum == c.versionMinor &&
                    attr->lcid == 0;
  lib->ReleaseTLibAttr(attr);
  if (!same) Mismatch("library identifier, version or locale");
  Bstr name;
  Bstr help;
  Bstr file;
  Check(lib->GetDocumentation(-1, name.put(), help.put(), nullptr, file.put()), "library text");
  Expect(name.str(), c.libraryName, "library name");
  Expect(help.str(), c.libraryHelpString, "library help string");
  // A help file is kept with its folder; only the name is ours.
  const std::wstring helpFile = file.str();
  const std::wstring wantFile = Wide(c.libraryHelpFile);
  const bool fileMatches =
      wantFile.empty()
          ? helpFile.empty()
          : helpFile.size() >= wantFile.size() &&
                helpFile.compare(helpFile.size() - wantFile.size(), wantFile.size(), wantFile) == 0;
  if (!fileMatches) Mismatch("library help file \"" + Utf8(helpFile) + "\"");

  for (const qz::EnumDesc& e : c.enums) VerifyEnum(lib.get(), e);
  VerifyInterface(lib.get(), c);

  Ref<ITypeInfo> cls;
  Check(lib->GetTypeInfoOfGuid(ToGuid(c.coclass), cls.put()), "finding DevObj");
  TYPEATTR* clsAttr = nullptr;
  Check(cls->GetTypeAttr(&clsAttr), "class attributes");
  const bool creatable = clsAttr->typekind == TKIND_COCLASS &&
                         (clsAttr->wTypeFlags & TYPEFLAG_FCANCREATE) != 0 &&
                         clsAttr->cImplTypes == 1;
  cls->ReleaseTypeAttr(clsAttr);
  INT implFlags = 0;
  Check(cls->GetImplTypeFlags(0, &implFlags), "class interface flags");
  if (!creatable || (implFlags & IMPLTYPEFLAG_FDEFAULT) == 0) Mismatch("class DevObj");
}

void PrintIdentities() {
  for (const ComponentIdentity* c : qz::AllComponents()) {
    std::printf("%.*s %.*s %s %x.%x %s %s\n", static_cast<int>(c->fileStem.size()),
                c->fileStem.data(), static_cast<int>(c->progId.size()), c->progId.data(),
                c->library.toString().c_str(), static_cast<unsigned>(c->versionMajor),
                static_cast<unsigned>(c->versionMinor), c->coclass.toString().c_str(),
                c->iface.toString().c_str());
  }
}

void PrintRegistration() {
  for (const ComponentIdentity* c : qz::AllComponents()) {
    const std::string stem(c->fileStem);
    const auto rows = qz::com::RegistrationRows(*c, "<module>");
    for (const qz::com::RegistryRow& row : rows) {
      std::printf("row\t%s\t%s\t%s\t%s\n", stem.c_str(), row.key.c_str(), row.valueName.c_str(),
                  row.value.c_str());
    }
    for (const std::string& root : qz::com::RegistrationRoots(rows)) {
      std::printf("root\t%s\t%s\n", stem.c_str(), root.c_str());
    }
  }
}

int Run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--identities") {
    PrintIdentities();
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--registration") {
    PrintRegistration();
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: qztlbgen <library name> <win32|win64> <out.tlb>\n"
                 "       qztlbgen --identities\n"
                 "       qztlbgen --registration\n");
    return 2;
  }
  const std::string_view libraryName = argv[1];
  const std::string_view target = argv[2];
  const ComponentIdentity* component = nullptr;
  for (const ComponentIdentity* c : qz::AllComponents()) {
    if (c->libraryName == libraryName) component = c;
  }
  if (component == nullptr) {
    std::fprintf(stderr, "qztlbgen: no component has the library name %s\n", argv[1]);
    return 2;
  }
  if (target != "win32" && target != "win64") {
    std::fprintf(stderr, "qztlbgen: target must be win32 or win64, not %s\n", argv[2]);
    return 2;
  }
  const SYSKIND syskind = target == "win64" ? SYS_WIN64 : SYS_WIN32;
  const std::wstring out = Wide(argv[3]);

  // The names must survive the ANSI code page the library is stored in.
  if (GetACP() != 936) {
    std::fprintf(stderr,
                 "qztlbgen: the ANSI code page is %u; run with the Chinese code page 936 "
                 "(under Wine: LANG=zh_CN.UTF-8) so that the Chinese names are kept\n",
                 GetACP());
    return 1;
  }

  CoInitialize(nullptr);
  int rc = 0;
  try {
    DeleteFileW(out.c_str());
    {
      Generator generator(*component, syskind, out);
      generator.build();
    }
    Verify(out, *component);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qztlbgen %s %s: %s\n", argv[1], argv[2], e.what());
    DeleteFileW(out.c_str());
    rc = 1;
  }
  CoUninitialize();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
