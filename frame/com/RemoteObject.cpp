#include "frame/com/RemoteObject.h"

#include <dispex.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "frame/com/Errors.h"
#include "frame/com/Variant.h"

namespace qz::com {

namespace {

// Not in every import library of the toolchain.
constexpr IID kIDispatchEx = {
    0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};

// Argument slots of one outgoing call: on the stack for the usual few.
class VariantSlots {
 public:
  explicit VariantSlots(std::size_t n) : n_(n) {
    if (n > fixed_.size()) heap_.resize(n);
    data_ = n > fixed_.size() ? heap_.data() : fixed_.data();
    for (std::size_t i = 0; i < n; ++i) VariantInit(&data_[i]);
  }
  VariantSlots(const VariantSlots&) = delete;
  VariantSlots& operator=(const VariantSlots&) = delete;
  ~VariantSlots() = default;
  VARIANT& operator[](std::size_t i) { return data_[i]; }
  VARIANT* data() { return data_; }
  VARIANT* begin() { return data_; }
  VARIANT* end() { return data_ + n_; }

 private:
  std::size_t n_;
  std::array<VARIANT, 8> fixed_;  // NOLINT(cppcoreguidelines-pro-type-member-init): VariantInit
  std::vector<VARIANT> heap_;
  VARIANT* data_ = nullptr;
};

// The elements of a one-dimensional array of VT_UI1 starting at index 0, or
// -1 for any other array (more dimensions, another lower bound or type).
LONG PlainByteCount(SAFEARRAY* array) {
  VARTYPE type = VT_EMPTY;
  if (array == nullptr || array->cDims != 1 || array->rgsabound[0].lLbound != 0 ||
      FAILED(SafeArrayGetVartype(array, &type)) || type != VT_UI1) {
    return -1;
  }
  return static_cast<LONG>(array->rgsabound[0].cElements);
}

// Copies `from` into `to` when both hold the same number of bytes.
bool CopyBytes(SAFEARRAY* from, ByteArray& to) {
  if (PlainByteCount(from) != static_cast<LONG>(to.size())) return false;
  if (!to.empty()) {
    if (from->pvData == nullptr) return false;
    // Read while the call's argument still holds the array: nothing else can
    // free or resize it meanwhile.
    std::memcpy(to.data(), from->pvData, to.size());
  }
  return true;
}

}  // namespace

RemoteObject::RemoteObject(IDispatch* target) : target_(target) {
  target_->AddRef();
}
RemoteObject::~RemoteObject() {
  if (spareBytes_ != nullptr) SafeArrayDestroy(spareBytes_);
  target_->Release();
}

void RemoteObject::bytesToVariant(const ByteArray& bytes, VARIANT* out) {
  // The exchange buffer goes out on every request: the array of the last
  // call is filled again instead of a new one made and destroyed.
  SAFEARRAY* spare = std::exchange(spareBytes_, nullptr);
  // Only this object holds it between calls, and it was checked unlocked
  // with its data in place when it was kept.
  if (spare != nullptr &&
      static_cast<LONG>(spare->rgsabound[0].cElements) == static_cast<LONG>(bytes.size())) {
    if (!bytes.empty()) std::memcpy(spare->pvData, bytes.data(), bytes.size());
    VariantInit(out);
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = spare;
    return;
  }
  if (spare != nullptr) SafeArrayDestroy(spare);
  VariantInit(out);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = NewByteArray(bytes);
}

void RemoteObject::release(VARIANT& holder) {
  // A byte array the callee left in the argument (ours, or its own in place
  // of ours) is kept for the next call when nothing holds it locked.
  if (spareBytes_ == nullptr && holder.vt == (VT_ARRAY | VT_UI1) &&
      PlainByteCount(holder.parray) > 0 && holder.parray->pvData != nullptr &&
      holder.parray->cLocks == 0 &&
      (holder.parray->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED)) == 0) {
    spareBytes_ = holder.parray;
    holder.vt = VT_EMPTY;
    return;
  }
  if (!OwnsNothing(holder.vt)) VariantClear(&holder);
}

const RemoteObject::Id& RemoteObject::lookup(std::string_view name) {
  for (const Id& id : ids_) {
    if (NamesEqual(id.name, name)) return id;
  }
  std::wstring wide = Wide(name);
  LPOLESTR names[1] = {wide.data()};
  DISPID dispid = DISPID_UNKNOWN;
  bool ex = false;
  HRESULT hr = target_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
  if (FAILED(hr)) {
    // Script objects may only answer through IDispatchEx.
    IDispatchEx* dispatchEx = nullptr;
    if (SUCCEEDED(target_->QueryInterface(kIDispatchEx, reinterpret_cast<void**>(&dispatchEx)))) {
      BSTR bname = SysAllocString(wide.c_str());
      hr = dispatchEx->GetDispID(bname, fdexNameCaseInsensitive, &dispid);
      if (FAILED(hr))
        hr = dispatchEx->GetDispID(bname, fdexNameCaseInsensitive | fdexNameEnsure, &dispid);
      SysFreeString(bname);
      dispatchEx->Release();
      ex = SUCCEEDED(hr);
    }
  }
  if (FAILED(hr)) throw ErrorOf(hr, nullptr);
  ids_.push_back({std::string(name), dispid, ex});
  return ids_.back();
}

Value RemoteObject::invoke(std::string_view name, CallKind kind, std::span<Value> args) {
  return invokeWithModes(name, kind, args, 0);
}

Value RemoteObject::invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                                    std::uint32_t byValue) {
  const Id& found = lookup(name);
  const DISPID dispid = found.id;
  const bool viaEx = found.ex;
  const std::size_t n = args.size();
  const bool mayRepeat = (byValue & kMayRepeatByValue) != 0;
  byValue &= kByValueArguments;
  const std::uint32_t allByValue = n >= 31 ? kByValueArguments : (1U << n) - 1U;
  // holders[i] keeps argument i's value; rgvarg lists the arguments last to
  // first, by reference to their holder unless passed by value.
  VariantSlots holders(n);
  VariantSlots rgvarg(n);
  for (std::size_t i = 0; i < n; ++i) {
    VARIANT& h = holders[i];
    if (const auto* bytes = args[i].get<ByteArray>()) {
      bytesToVariant(*bytes, &h);
    } else {
      ToVariant(args[i], &h);
    }
    VARIANTARG& a = rgvarg[n - 1 - i];
    const bool plain = i < 31 && ((byValue >> i) & 1U) != 0;
    if (plain || kind == CallKind::PropertyPut) {
      a = h;  // shares the holder's contents; the holder owns them
      continue;
    }
    // A typed reference points at the holder's value (every member of the
    // union starts there); anything else goes as a reference to the holder.
    const bool typed = h.vt == VT_I2 || h.vt == VT_I4 || h.vt == VT_R8 || h.vt == VT_BOOL ||
                       h.vt == VT_BSTR || h.vt == VT_DISPATCH || (h.vt & VT_ARRAY) != 0;
    if (typed) {
      a.vt = static_cast<VARTYPE>(VT_BYREF | h.vt);
      a.byref = &h.lVal;
    } else {
      a.vt = VT_BYREF | VT_VARIANT;
      a.pvarVal = &h;
    }
  }
  DISPPARAMS params{rgvarg.data(), nullptr, static_cast<UINT>(n), 0};
  DISPID putId = DISPID_PROPERTYPUT;
  // A call may read a value too (VB's late-bound call); a property read is
  // only a read (a script's data property is no function to call).
  WORD flags = kind == CallKind::PropertyGet ? WORD{DISPATCH_PROPERTYGET}
                                             : WORD{DISPATCH_METHOD | DISPATCH_PROPERTYGET};
  if (kind == CallKind::PropertyPut) {
    flags = DISPATCH_PROPERTYPUT;
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO info{};
  HRESULT hr = E_FAIL;
  IDispatchEx* dispatchEx = nullptr;
  if (viaEx &&
      SUCCEEDED(target_->QueryInterface(kIDispatchEx, reinterpret_cast<void**>(&dispatchEx)))) {
    hr = dispatchEx->InvokeEx(dispid, LOCALE_USER_DEFAULT, flags, &params, &result, &info, nullptr);
    dispatchEx->Release();
  } else {
    UINT argError = 0;
    hr = target_->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &info,
                         &argError);
  }
  // Some script engines take no arguments by reference and refuse the call.
  // Whether they refused before running it cannot be told, and a value handed
  // by value cannot come back: only a call that needs nothing back and may be
  // repeated is made once more, with every argument by value. Any other call
  // fails here (an exchange is never sent twice, an operand never read as 0).
  const bool refused =
      hr == DISP_E_TYPEMISMATCH || hr == DISP_E_BADVARTYPE || hr == E_NOTIMPL || hr == E_INVALIDARG;
  if (refused && mayRepeat && kind != CallKind::PropertyPut && byValue != allByValue) {
    for (VARIANT& h : holders) release(h);
    VariantClear(&result);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return invokeWithModes(name, kind, args, allByValue);
  }
  // By-reference arguments: take back what the callee left.
  Value out;
  std::optional<HostError> failure;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      const bool plain = i < 31 && ((byValue >> i) & 1U) != 0;
      if (!plain && kind != CallKind::PropertyPut && SUCCEEDED(hr)) {
        // A byte array of unchanged length comes back into the caller's own
        // bytes; anything else replaces the argument.
        auto* bytes = args[i].get<ByteArray>();
        if (bytes == nullptr || holders[i].vt != (VT_ARRAY | VT_UI1) ||
            !CopyBytes(holders[i].parray, *bytes)) {
          args[i] = FromVariant(holders[i], false, true);
        }
      }
    }
    if (SUCCEEDED(hr)) out = FromVariant(result, false, true);
  } catch (const HostError& e) {
    failure = e;
  }
  for (VARIANT& h : holders) release(h);
  VariantClear(&result);
  if (FAILED(hr)) {
    const HostError e = ErrorOf(hr, &info);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    throw e;
  }
  if (failure) throw *failure;
  return out;
}

}  // namespace qz::com
