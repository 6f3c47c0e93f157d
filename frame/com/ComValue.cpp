/*
 * Moves values, errors and calls between the portable Value and HostError types and COM
 * Automation. FromVariant and ToVariant convert in each direction, and RemoteObject and
 * ExposedObject both rely on them: the first calls out through a host's IDispatch, the second
 * answers a host's calls on a portable object. An incoming call passes through ArgBridge, which
 * turns the arguments into Values and writes replaced ones back once the call has succeeded. The
 * exposed objects share a registry under one lock, so a portable object keeps a single COM
 * identity while a client holds it. Ownership differs by path: array arguments may be views into
 * the caller's memory, whereas results and array elements are copied before their VARIANT is
 * cleared.
 */
#include "frame/com/ComValue.h"

#include <dispex.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace qz::com {

namespace {
// Not in every import library of the toolchain.
constexpr IID kIDispatchEx = {
    0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};

// True for VARIANT types that own nothing: overwritten or dropped without a
// VariantClear.
bool OwnsNothing(VARTYPE type) {
  // Leaving a non-owning type out of this list merely costs a VariantClear call. Adding an owning
  // one, such as VT_BSTR or VT_DISPATCH, would leak, because RemoteObject::release and
  // SafeArrayValues::store skip the clear on this answer.
  return type == VT_EMPTY || type == VT_I2 || type == VT_I4 || type == VT_R8 || type == VT_BOOL;
}
}  // namespace

// ExposedObject raises this count when constructed and lowers it when destroyed. The
// function-local static exists from the first call on, whatever the order in which other statics
// are initialised.
std::atomic<long>& ModuleCount() {
  static std::atomic<long> count{0};
  return count;
}

// ---- text ----

std::wstring Wide(std::string_view utf8) {
  // A zero length is an error to MultiByteToWideChar, so empty text is answered before the call.
  // Otherwise the first call measures and the second fills: the two UTF-8 bytes of "é" give n = 1.
  // The length is passed explicitly, so embedded NULs survive and n counts no terminator.
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Null and empty text both become the empty string, so a caller can't tell them apart afterwards.
std::string Utf8(const wchar_t* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// Takes the length from the BSTR's own prefix, so text after an embedded NUL is kept. A plain wide
// pointer has no such prefix and must go through the overload with a length, as GetIDsOfNames
// does.
std::string Utf8(BSTR text) {
  return Utf8(text, text == nullptr ? 0 : SysStringLen(text));
}

// The caller owns the returned string and frees it with SysFreeString or through the VARIANT
// holding it. Empty text still gives an allocated, zero-length BSTR.
BSTR MakeBstr(std::string_view utf8) {
  const std::wstring w = Wide(utf8);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Creates the key or opens an existing one, then writes one string value; a null valueName sets
// the key's default value. Returns the first Windows error code met, or ERROR_SUCCESS.
LONG SetClassesKey(const std::wstring& path, const wchar_t* valueName, const std::wstring& value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The byte count must include the terminating NUL: a value of three characters is stored as (3 +
  // 1) * 2 = 8 bytes.
  rc = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc;
}

// ---- errors ----

HRESULT ResultOf(const HostError& e) {
  switch (e.kind()) {
    case ErrorKind::MemberMissing:
      return DISP_E_MEMBERNOTFOUND;
    case ErrorKind::TypeMismatch:
      return DISP_E_TYPEMISMATCH;
    case ErrorKind::Overflow:
      return DISP_E_OVERFLOW;
    case ErrorKind::OutOfRange:
      return DISP_E_BADINDEX;
    case ErrorKind::BadArgCount:
      return DISP_E_BADPARAMCOUNT;
    case ErrorKind::HostRaised:
      break;
  }
  // HostRaised has no Automation code of its own, so its meaning travels in the description that
  // ReportToCaller attaches.
  return E_FAIL;
}

// Turns a failed HRESULT into the error the portable code throws. It copies the description out of
// info and frees nothing, so the caller still has to release the EXCEPINFO strings.
HostError ErrorOf(HRESULT hr, const EXCEPINFO* info) {
  // Name lookup reports an unknown name and Invoke reports a missing member; both mean the same to
  // portable callers.
  if (hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_UNKNOWNNAME) {
    return HostError(ErrorKind::MemberMissing, "member not found");
  }
  if (hr == DISP_E_TYPEMISMATCH) return HostError(ErrorKind::TypeMismatch, "type mismatch");
  if (hr == DISP_E_BADPARAMCOUNT) return HostError(ErrorKind::BadArgCount, "wrong argument count");
  if (hr == DISP_E_OVERFLOW) return HostError(ErrorKind::Overflow, "overflow");
  if (hr == DISP_E_BADINDEX) return HostError(ErrorKind::OutOfRange, "subscript out of range");
  std::string text = "host error";
  if (hr == DISP_E_EXCEPTION && info != nullptr && info->bstrDescription != nullptr) {
    text = Utf8(info->bstrDescription);
  } else {
    char code[32];
    // Without a description the code itself becomes the text: E_FAIL reads "host error
    // 0x80004005".
    std::snprintf(code, sizeof code, " 0x%08lX", static_cast<unsigned long>(hr));
    text += code;
  }
  return HostError(ErrorKind::HostRaised, text);
}

// Publishes the error in two ways: as the thread's IErrorInfo, and in info when the caller
// supplied one. With info the result is DISP_E_EXCEPTION and the specific code moves to scode;
// without it the specific code is returned directly. A TypeMismatch that comes back through
// ErrorOf in the first form therefore arrives as HostRaised with its text intact.
HRESULT ReportToCaller(const HostError& e, std::string_view source, EXCEPINFO* info) {
  const HRESULT hr = ResultOf(e);
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    const std::wstring src = Wide(source);
    const std::wstring desc = Wide(e.what());
    create->SetSource(const_cast<LPOLESTR>(src.c_str()));
    create->SetDescription(const_cast<LPOLESTR>(desc.c_str()));
    IErrorInfo* error = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&error)))) {
      // SetErrorInfo takes its own reference, so the local ones are released right after.
      SetErrorInfo(0, error);
      error->Release();
    }
    create->Release();
  }
  if (info == nullptr) return hr;
  *info = EXCEPINFO{};
  // Both strings pass to the caller of Invoke, who must free them, as invokeWithModes does on its
  // side.
  info->bstrSource = MakeBstr(source);
  info->bstrDescription = MakeBstr(e.what());
  info->scode = hr;
  return DISP_E_EXCEPTION;
}

// ---- arrays that stay where the caller keeps them ----

namespace {

// A one-dimensional SAFEARRAY owned by the caller, seen as a ValueArray.
class SafeArrayValues final : public ValueArray {
 public:
  // Keeps the bare array pointer without copying or locking, so the view must not outlive the
  // caller's array. The starting bounds 0 and -1 give size 0 if the bounds can't be read.
  explicit SafeArrayValues(SAFEARRAY* array) : array_(array) {
    SafeArrayGetVartype(array, &type_);
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    // Indices are the array's own; an array that starts at 1 has no index 0.
    size_ = upper < 0 ? 0 : static_cast<std::size_t>(upper) + 1;
    // Bounds 1 to 3 give size 4 with index 0 refused by checked(). Bounds -2 to 2 give size 3, and
    // the elements at negative indices can't be reached through an unsigned index.
    lower_ = lower;
  }
  [[nodiscard]] SAFEARRAY* array() const { return array_; }
  [[nodiscard]] std::size_t size() const override { return size_; }

  [[nodiscard]] Value load(std::size_t index) const override {
    LONG i = checked(index);
    // The element still belongs to the array, so it is converted with own set: a nested array is
    // copied instead of becoming a view into an element that may be replaced.
    if (type_ == VT_VARIANT) return FromVariant(variantAt(i), false, true);
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = S_OK;
    {
      v.vt = type_;
      // SafeArrayGetElement hands out a copy, with strings duplicated and objects AddRef'd. That
      // is why v is cleared after the conversion, and why the conversion must not return a view
      // into it.
      hr = SafeArrayGetElement(array_, &i, &v.lVal);  // the union starts at lVal
      if (FAILED(hr)) v.vt = VT_EMPTY;
    }
    if (FAILED(hr)) throw ErrorOf(hr, nullptr);
    Value out = FromVariant(v, false, true);
    VariantClear(&v);
    return out;
  }

  void store(std::size_t index, Value value) override {
    LONG i = checked(index);
    // The element is located before the value is converted, so a bad index throws while there is
    // no VARIANT to free yet.
    VARIANT* element = type_ == VT_VARIANT ? &variantAt(i) : nullptr;
    VARIANT v;
    ToVariant(value, &v);
    HRESULT hr = S_OK;
    if (element != nullptr) {
      // The old element is freed and the new value moved in, as a put of a
      // whole element does.
      if (!OwnsNothing(element->vt)) hr = VariantClear(element);
      if (SUCCEEDED(hr)) {
        *element = v;
        // The element now owns what v held; clearing v here would free the value just stored.
        return;
      }
    } else {
      // Arrays of a fixed type take the value converted to that type, so a value that can't be
      // converted throws and leaves the old element in place.
      hr = VariantChangeType(&v, &v, 0, type_);
      if (SUCCEEDED(hr)) {
        // SafeArrayPutElement expects a BSTR or interface pointer itself, but the address of any
        // other value. It stores its own copy, so v is cleared below on success as well as on
        // failure.
        hr = SafeArrayPutElement(array_, &i,
                                 (type_ == VT_BSTR || type_ == VT_DISPATCH || type_ == VT_UNKNOWN)
                                     ? static_cast<void*>(v.bstrVal)
                                     : static_cast<void*>(&v.lVal));
      }
    }
    VariantClear(&v);
    if (FAILED(hr)) throw ErrorOf(hr, nullptr);
  }

 private:
  // Element `i` of an array of VARIANTs, found from the array's descriptor
  // as it is now (the host may have resized it since this view was made).
  VARIANT& variantAt(LONG i) const {
    const SAFEARRAYBOUND& bound = array_->rgsabound[0];
    // The offset is computed in 64 bits so that the subtraction can't overflow a LONG. With lower
    // bound 1 and 3 elements, index 3 gives offset 2, and index 4 gives offset 3, which is
    // refused.
    const std::int64_t offset = std::int64_t{i} - bound.lLbound;
    if (array_->pvData == nullptr || array_->cbElements != sizeof(VARIANT) || offset < 0 ||
        offset >= std::int64_t{bound.cElements}) {
      throw ErrorOf(DISP_E_BADINDEX, nullptr);
    }
    return static_cast<VARIANT*>(array_->pvData)[offset];
  }
  LONG checked(std::size_t index) const {
    checkIndex(index);
    if (static_cast<LONG>(index) < lower_) {
      throw HostError(ErrorKind::OutOfRange, "subscript out of range");
    }
    return static_cast<LONG>(index);
  }
  SAFEARRAY* array_;
  VARTYPE type_ = VT_EMPTY;
  std::size_t size_ = 0;
  LONG lower_ = 0;
};

// A script's array object (indexed properties "0", "1", ... and "length"),
// reached by name.
class ScriptArray final : public ValueArray {
 public:
  // The size is the length read when the view was made and isn't refreshed if the script later
  // grows or shrinks the array.
  ScriptArray(IDispatch* object, std::size_t size)
      : remote_(std::make_shared<RemoteObject>(object)), size_(size) {}
  [[nodiscard]] std::size_t size() const override { return size_; }
  [[nodiscard]] Value load(std::size_t index) const override {
    checkIndex(index);
    return remote_->invoke(std::to_string(index), CallKind::PropertyGet, {});
  }
  void store(std::size_t index, Value value) override {
    checkIndex(index);
    std::array<Value, 1> args{std::move(value)};
    // The last argument is the by-value mask: bit 0 set sends the new element itself and not a
    // reference to it.
    remote_->invokeWithModes(std::to_string(index), CallKind::PropertyPut, args, 1);
  }

 private:
  std::shared_ptr<RemoteObject> remote_;
  std::size_t size_;
};

// Follows nested VARIANT references down to the first that isn't one, so FromVariant has just
// typed references left to handle.
const VARIANT& Deref(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal != nullptr) return Deref(*v.pvarVal);
  return v;
}

// Without own, an array of a type other than bytes or 32-bit integers becomes a view of the
// caller's memory, through which stores reach the caller. With own it is copied, as needed when
// the SAFEARRAY is about to be destroyed. A null array becomes an empty Value.
Value FromArray(SAFEARRAY* array, bool own) {
  if (array == nullptr) return Value();
  if (SafeArrayGetDim(array) != 1) {
    throw HostError(ErrorKind::TypeMismatch, "only one-dimensional arrays are supported");
  }
  VARTYPE type = VT_EMPTY;
  SafeArrayGetVartype(array, &type);
  switch (type) {
    case VT_VARIANT:
    case VT_UI1:
    case VT_I4:
    case VT_I2:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_BSTR:
    case VT_DISPATCH:
      break;
    default:
      throw HostError(ErrorKind::TypeMismatch, "unsupported array element type");
  }
  LONG lower = 0;
  LONG upper = -1;
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  if (type == VT_UI1 || type == VT_I4) {
    // Byte arrays and integer tables are values, copied.
    const auto n = upper < lower ? 0U : static_cast<std::size_t>(upper - lower + 1);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data)))
      throw HostError(ErrorKind::HostRaised, "array locked");
    Value out;
    if (type == VT_UI1) {
      const auto* b = static_cast<const std::uint8_t*>(data);
      out = ByteArray(b, b + n);
    } else {
      const auto* l = static_cast<const std::int32_t*>(data);
      out = Int32Array(l, l + n);
    }
    SafeArrayUnaccessData(array);
    return out;
  }
  auto view = std::make_shared<SafeArrayValues>(array);
  if (!own) return Value(ArrayRef(view));
  auto copy = std::make_shared<VectorArray>(view->size());
  // Starts at the lower bound because load() throws below it. With bounds 1 to 3 the copy has four
  // slots, and slot 0 stays as VectorArray made it.
  for (std::size_t i = static_cast<std::size_t>(std::max<LONG>(lower, 0)); i < view->size(); ++i) {
    copy->store(i, view->load(i));
  }
  return Value(ArrayRef(copy));
}

SAFEARRAY* NewArray(VARTYPE type, std::size_t n) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(n), 0};
  SAFEARRAY* array = SafeArrayCreate(type, 1, &bound);
  if (array == nullptr) throw std::bad_alloc();
  return array;
}

SAFEARRAY* NewByteArray(const ByteArray& bytes) {
  SAFEARRAY* array = NewArray(VT_UI1, bytes.size());
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  return array;
}

}  // namespace

// Converts any supported VARIANT without taking ownership of it. own selects copying over viewing
// for arrays, and scriptArrays lets an object with a usable length pass as an array. Unsupported
// content throws HostError with TypeMismatch.
Value FromVariant(const VARIANT& in, bool scriptArrays, bool own) {
  const VARIANT& v = Deref(in);
  const bool byRef = (v.vt & VT_BYREF) != 0;
  const VARTYPE type = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
  if ((type & VT_ARRAY) != 0) return FromArray(byRef ? *v.pparray : v.parray, own);
  switch (type) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:  // a missing optional argument
      // The three kinds merge into one empty Value, so a Null that makes a round trip comes back
      // as VT_EMPTY.
      return Value();
    case VT_I2:
      return Value(static_cast<std::int16_t>(byRef ? *v.piVal : v.iVal));
    case VT_I4:
    case VT_INT:
      return Value(static_cast<std::int32_t>(byRef ? *v.plVal : v.lVal));
    case VT_UI1:
      // Value is given no unsigned byte here; Int16 holds the full range 0 to 255.
      return Value(static_cast<std::int16_t>(byRef ? *v.pbVal : v.bVal));
    case VT_R8:
      return Value(byRef ? *v.pdblVal : v.dblVal);
    case VT_R4:
      return Value(static_cast<double>(byRef ? *v.pfltVal : v.fltVal));
    case VT_BOOL:
      // VARIANT_TRUE is -1, but some callers pass 1, so anything other than VARIANT_FALSE counts
      // as true.
      return Value((byRef ? *v.pboolVal : v.boolVal) != VARIANT_FALSE);
    case VT_BSTR:
      return Value(Utf8(byRef ? *v.pbstrVal : v.bstrVal));
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* unknown = byRef ? *v.ppunkVal : v.punkVal;
      if (unknown == nullptr) return Value(ObjectRef());
      IDispatch* dispatch = nullptr;
      if (FAILED(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
        throw HostError(ErrorKind::TypeMismatch, "object without a dispatch interface");
      }
      // One of ours: hand back the portable object itself.
      Value out;
      ExposedObject* mine = nullptr;
      // Unwrapping keeps identity: a portable object that went out through DispatchOf comes back
      // as the same object, not as a RemoteObject around its own wrapper.
      if (SUCCEEDED(dispatch->QueryInterface(kExposedObjectIid, reinterpret_cast<void**>(&mine)))) {
        out = Value(mine->object());
        mine->Release();
      } else if (scriptArrays) {
        // The test for an array is whether "length" can be read and gives a number that isn't
        // negative. A HostError from the probe just means the object is no array, and it falls
        // through to a plain RemoteObject.
        RemoteObject probe(dispatch);
        try {
          const Value length = probe.invoke("length", CallKind::PropertyGet, {});
          const std::int32_t n = ToInt32(length);
          if (n >= 0)
            out = Value(
                ArrayRef(std::make_shared<ScriptArray>(dispatch, static_cast<std::size_t>(n))));
        } catch (const HostError&) {
        }
      }
      if (out.empty()) out = Value(ObjectRef(std::make_shared<RemoteObject>(dispatch)));
      // The wrappers made above hold their own reference, so the one from QueryInterface can go.
      dispatch->Release();
      return out;
    }
    default: {
      VARIANT d;
      VariantInit(&d);
      // Remaining numeric types, for instance VT_CY or VT_DATE, arrive as a Double; what
      // Automation can't convert to one is refused.
      const HRESULT hr = VariantChangeType(&d, const_cast<VARIANT*>(&v), 0, VT_R8);
      if (FAILED(hr)) throw HostError(ErrorKind::TypeMismatch, "unsupported value type");
      return Value(d.dblVal);
    }
  }
}

namespace {
// One exposed object per portable object, so that an object handed out twice
// has one identity for its clients.
std::mutex g_exposedLock;
// The keys are raw pointers, which stay unique because each registered ExposedObject keeps its
// portable object alive through object_. Read or change the map only with g_exposedLock held.
std::map<const Dispatch*, ExposedObject*>& Exposed() {
  static std::map<const Dispatch*, ExposedObject*> exposed;
  return exposed;
}
}  // namespace

// Gives the caller a reference to release. A RemoteObject yields the host's original interface, so
// foreign objects aren't wrapped a second time; a null object yields a null pointer.
IDispatch* DispatchOf(const ObjectRef& object) {
  if (!object) return nullptr;
  if (auto* remote = dynamic_cast<RemoteObject*>(object.get())) {
    remote->target()->AddRef();
    return remote->target();
  }
  // The lookup and the AddRef happen under the lock that Release takes before decrementing, so an
  // entry found here can't drop to zero references in between.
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

// Overwrites out without freeing it, so it must own nothing on entry. Afterwards the caller owns
// the contents and clears them.
void ToVariant(const Value& value, VARIANT* out) {
  VariantInit(out);
  switch (value.kind()) {
    case ValueKind::Empty:
      return;
    case ValueKind::Int16:
      out->vt = VT_I2;
      out->iVal = *value.get<std::int16_t>();
      return;
    case ValueKind::Int32:
      out->vt = VT_I4;
      out->lVal = *value.get<std::int32_t>();
      return;
    case ValueKind::Double:
      out->vt = VT_R8;
      out->dblVal = *value.get<double>();
      return;
    case ValueKind::Bool:
      out->vt = VT_BOOL;
      out->boolVal = *value.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
      return;
    case ValueKind::Text:
      out->vt = VT_BSTR;
      out->bstrVal = MakeBstr(*value.get<std::string>());
      return;
    case ValueKind::Object:
      out->vt = VT_DISPATCH;
      out->pdispVal = DispatchOf(*value.get<ObjectRef>());
      return;
    case ValueKind::Array: {
      const ValueArray& items = ArrayOf(value);
      // The array goes out as a copy with lower bound 0 and VARIANT elements, whatever its
      // original type and bounds. What a callee changes in it doesn't reach the source until the
      // array is converted back.
      SAFEARRAY* array = NewArray(VT_VARIANT, items.size());
      for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        VARIANT item;
        ToVariant(items.load(static_cast<std::size_t>(i)), &item);
        SafeArrayPutElement(array, &i, &item);
        // SafeArrayPutElement copied the item, so the local one is freed on each pass.
        VariantClear(&item);
      }
      out->vt = VT_ARRAY | VT_VARIANT;
      out->parray = array;
      return;
    }
    case ValueKind::Bytes:
      out->vt = VT_ARRAY | VT_UI1;
      out->parray = NewByteArray(*value.get<ByteArray>());
      return;
    case ValueKind::Int32s: {
      const auto& ints = *value.get<Int32Array>();
      SAFEARRAY* array = NewArray(VT_I4, ints.size());
      void* data = nullptr;
      SafeArrayAccessData(array, &data);
      if (!ints.empty()) std::memcpy(data, ints.data(), ints.size() * sizeof(std::int32_t));
      SafeArrayUnaccessData(array);
      out->vt = VT_ARRAY | VT_I4;
      out->parray = array;
      return;
    }
  }
}

// ---- RemoteObject ----

namespace {

// Argument slots of one outgoing call: on the stack for the usual few.
class VariantSlots {
 public:
  // Up to 8 arguments use the fixed slots; a ninth moves all of them to the heap vector. data_ may
  // point into the object itself, hence no copying. The destructor clears nothing: invokeWithModes
  // releases the holders, and the slots that merely share their contents must not be cleared.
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
  // An array that isn't plain counts as -1, which matches no size, so it is refused here too and
  // the caller falls back to FromVariant.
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

// target must not be null; the object holds one reference to it until destruction.
RemoteObject::RemoteObject(IDispatch* target) : target_(target) {
  target_->AddRef();
}
RemoteObject::~RemoteObject() {
  if (spareBytes_ != nullptr) SafeArrayDestroy(spareBytes_);
  target_->Release();
}

// Takes the spare array out of the member before using it, so a nested call through the same
// object can't fill the same buffer. An array of another size is destroyed and replaced. release()
// puts the array back after the call.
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
    // Ownership moves to spareBytes_; marking the holder empty keeps a later clear from freeing
    // the array.
    spareBytes_ = holder.parray;
    holder.vt = VT_EMPTY;
    return;
  }
  if (!OwnsNothing(holder.vt)) VariantClear(&holder);
}

// Names are resolved once and remembered with the interface that knew them, because an id obtained
// from IDispatchEx is later used with InvokeEx. Failed lookups throw and aren't remembered, so
// they are tried again next time.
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

// Passes a by-value mask of 0, so the callee may replace the entries of args, except in a property
// put.
Value RemoteObject::invoke(std::string_view name, CallKind kind, std::span<Value> args) {
  return invokeWithModes(name, kind, args, 0);
}

// Converts the arguments, calls the target, takes back by-reference arguments and the result, and
// then frees everything. Bit i of byValue sends argument i by value, so its entry in args stays
// unchanged.
Value RemoteObject::invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                                    std::uint32_t byValue) {
  const Id& found = lookup(name);
  // The id and flag are copied because found refers into ids_, which a callee that calls back
  // through this object can extend.
  const DISPID dispid = found.id;
  const bool viaEx = found.ex;
  const std::size_t n = args.size();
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
    // Automation wants the arguments reversed: with n = 3, argument 0 goes to rgvarg[2] and
    // argument 2 to rgvarg[0].
    VARIANTARG& a = rgvarg[n - 1 - i];
    const bool plain = i < 32 && ((byValue >> i) & 1U) != 0;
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
      // Given what ToVariant produces, this branch serves empty values. A reference to the whole
      // holder lets the callee store a value of any type in it.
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
    // Automation requires the new value of a put to be named DISPID_PROPERTYPUT. Named arguments
    // come first in rgvarg, so the value must be the last entry of args, after any indices.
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
  // Some script engines take no arguments by reference and refuse the call
  // before running it: call once more with every argument by value.
  const bool refused =
      hr == DISP_E_TYPEMISMATCH || hr == DISP_E_BADVARTYPE || hr == E_NOTIMPL || hr == E_INVALIDARG;
  // The mask for n = 3 is 0b111. Comparing it with byValue stops a second retry, and a call
  // without arguments isn't repeated since its mask is already 0. args is still untouched here, so
  // the repeat sends the same values.
  if (refused && kind != CallKind::PropertyPut && byValue != (n >= 32 ? ~0U : (1U << n) - 1U)) {
    for (VARIANT& h : holders) release(h);
    VariantClear(&result);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return invokeWithModes(name, kind, args, n >= 32 ? ~0U : (1U << n) - 1U);
  }
  // By-reference arguments: take back what the callee left.
  Value out;
  std::optional<HostError> failure;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      const bool plain = i < 32 && ((byValue >> i) & 1U) != 0;
      if (!plain && kind != CallKind::PropertyPut && SUCCEEDED(hr)) {
        // A byte array of unchanged length comes back into the caller's own
        // bytes; anything else replaces the argument.
        auto* bytes = args[i].get<ByteArray>();
        if (bytes == nullptr || holders[i].vt != (VT_ARRAY | VT_UI1) ||
            !CopyBytes(holders[i].parray, *bytes)) {
          // Converted with own set, because the holder is released below and a view would be left
          // pointing at a freed array.
          args[i] = FromVariant(holders[i], false, true);
        }
      }
    }
    if (SUCCEEDED(hr)) out = FromVariant(result, false, true);
  } catch (const HostError& e) {
    // Held back until the holders and the result are released; throwing from here would leak them.
    failure = e;
  }
  for (VARIANT& h : holders) release(h);
  VariantClear(&result);
  if (FAILED(hr)) {
    // The description must be read before the strings are freed.
    const HostError e = ErrorOf(hr, &info);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    throw e;
  }
  if (failure) throw *failure;
  return out;
}

// ---- ExposedObject ----

ExposedObject::ExposedObject(ObjectRef object) : object_(std::move(object)) {
  ++ModuleCount();
}
ExposedObject::~ExposedObject() {
  {
    const std::lock_guard<std::mutex> hold(g_exposedLock);
    auto& exposed = Exposed();
    // The entry may already belong to a newer wrapper of the same portable object, because Release
    // removes this one before deleting it. The comparison keeps that newer entry.
    if (auto it = exposed.find(object_.get()); it != exposed.end() && it->second == this) {
      exposed.erase(it);
    }
  }
  --ModuleCount();
}

HRESULT ExposedObject::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  // The pointer handed out is that of the IDispatch base, and FromVariant reads it back as an
  // ExposedObject for kExposedObjectIid. That works as long as the base sits at the start of the
  // object.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kExposedObjectIid) {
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
  // The destructor takes the same non-recursive mutex, so deleting while still holding it would
  // deadlock.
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

// Gives every name an id, known to the object or not; whether the member exists shows up in
// Invoke. Ids are positions in names_ plus 1, so the first name gets 1 and 0 can mean "not found".
// Entries must therefore never be removed or reordered.
HRESULT ExposedObject::GetIDsOfNames(REFIID /*riid*/, LPOLESTR* names, UINT count, LCID /*lcid*/,
                                     DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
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
  // Names after the first are parameter names, which aren't supported: they get DISPID_UNKNOWN and
  // the call reports DISP_E_UNKNOWNNAME.
  for (UINT k = 1; k < count; ++k) ids[k] = DISPID_UNKNOWN;
  return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT ExposedObject::Invoke(DISPID id, REFIID /*riid*/, LCID /*lcid*/, WORD flags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                              UINT* /*argError*/) {
  if (id < 1 || static_cast<std::size_t>(id) > names_.size()) return DISP_E_MEMBERNOTFOUND;
  if (params == nullptr) return E_INVALIDARG;
  const std::string& name = names_[static_cast<std::size_t>(id - 1)];
  CallKind kind = CallKind::Method;
  // Put is tested first. A late-bound call that sets both the method and the get flag counts as a
  // method, leaving PropertyGet for calls without the method flag.
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    kind = CallKind::PropertyPut;
  } else if ((flags & DISPATCH_METHOD) == 0) {
    kind = CallKind::PropertyGet;
  }
  try {
    ArgBridge bridge(*params, params->cArgs, 0);
    Value answer = object_->invoke(name, kind, bridge.values());
    // Reached only when the call didn't throw, so a failed call leaves the caller's by-reference
    // variables alone, apart from array elements already changed through a view.
    bridge.writeBack();
    if (result != nullptr) ToVariant(answer, result);
    return S_OK;
  } catch (const HostError& e) {
    // Returned bare and not as DISP_E_EXCEPTION, so the caller can recognise a missing member by
    // its code.
    if (e.kind() == ErrorKind::MemberMissing) return DISP_E_MEMBERNOTFOUND;
    return ReportToCaller(e, name, info);
  } catch (const std::exception& e) {
    return ReportToCaller(HostError(ErrorKind::HostRaised, e.what()), name, info);
  } catch (...) {
    // No C++ exception may cross the COM boundary, so unknown ones end here as a plain code.
    return E_UNEXPECTED;
  }
}

// ---- ArgBridge ----

ArgBridge::ArgBridge(const DISPPARAMS& params, std::size_t count, std::uint32_t scriptArrayMask) {
  const std::size_t n = std::min<std::size_t>(count, params.cArgs);
  sources_.reserve(n);
  values_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    VARIANT* v = &params.rgvarg[params.cArgs - 1 - i];
    sources_.push_back(v);
    const bool scripts = i < 32 && ((scriptArrayMask >> i) & 1U) != 0;
    values_.push_back(FromVariant(*v, scripts));
  }
  // A snapshot for writeBack, which compares against it to find the arguments the call replaced.
  originals_.assign(values_.begin(), values_.end());
}

void ArgBridge::writeBack() {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    VARIANT* v = sources_[i];
    const Value& now = values_[i];
    // Arrays were changed where they are; only replaced values go back.
    if (now == originals_[i] || now.kind() == ValueKind::Array) continue;
    if ((v->vt & VT_BYREF) == 0) continue;  // passed by value: the caller keeps its own
    VARIANT fresh;
    ToVariant(now, &fresh);
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
      // The caller's old value is freed before the new one moves in; fresh isn't cleared
      // afterwards because the caller now owns its contents.
      VariantClear(v->pvarVal);
      *v->pvarVal = fresh;
      continue;
    }
    // A typed reference takes the value in its own type.
    const auto type = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
    // A value that doesn't fit is dropped and the caller keeps the old one: 70000 can't go into a
    // VT_I2 reference.
    if (FAILED(VariantChangeType(&fresh, &fresh, 0, type))) {
      VariantClear(&fresh);
      continue;
    }
    switch (type) {
      case VT_I2:
        *v->piVal = fresh.iVal;
        break;
      case VT_I4:
        *v->plVal = fresh.lVal;
        break;
      case VT_R8:
        *v->pdblVal = fresh.dblVal;
        break;
      case VT_BOOL:
        *v->pboolVal = fresh.boolVal;
        break;
      case VT_BSTR:
        SysFreeString(*v->pbstrVal);
        *v->pbstrVal = fresh.bstrVal;
        // The caller's variable owns the string now; emptying fresh keeps the clear below from
        // freeing it. The object case does the same with its reference.
        fresh.vt = VT_EMPTY;
        break;
      case VT_DISPATCH:
        if (*v->ppdispVal != nullptr) (*v->ppdispVal)->Release();
        *v->ppdispVal = fresh.pdispVal;
        fresh.vt = VT_EMPTY;
        break;
      default:
        break;
    }
    VariantClear(&fresh);
  }
}

}  // namespace qz::com
