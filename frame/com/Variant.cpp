#include "frame/com/Variant.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "frame/com/Errors.h"
#include "frame/com/ExposedObject.h"
#include "frame/com/RemoteObject.h"

namespace qz::com {

namespace {

// A one-dimensional SAFEARRAY owned by the caller, seen as a ValueArray.
class SafeArrayValues final : public ValueArray {
 public:
  // Borrows the array without copying or locking it, so the view must not be used after the array
  // is destroyed. For bounds 1 to 3 the size becomes 4 and lower_ 1: indices 1 to 3 work and
  // checked() refuses 0. If the bounds cannot be read, the size is 0.
  explicit SafeArrayValues(SAFEARRAY* array) : array_(array) {
    SafeArrayGetVartype(array, &type_);
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    // Indices are the array's own; an array that starts at 1 has no index 0.
    size_ = upper < 0 ? 0 : static_cast<std::size_t>(upper) + 1;
    lower_ = lower;
  }
  [[nodiscard]] SAFEARRAY* array() const { return array_; }
  [[nodiscard]] std::size_t size() const override { return size_; }

  [[nodiscard]] Value load(std::size_t index) const override {
    LONG i = checked(index);
    // An element is read where it lies, but an array nested in it is copied, so stores into that
    // inner array do not reach the caller.
    if (type_ == VT_VARIANT) return FromVariant(variantAt(i), false, true);
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = S_OK;
    {
      // The element arrives as bare data without a type tag, so the tag has to be set for
      // FromVariant and VariantClear to read the union correctly. Strings and objects come as
      // copies or added references, which VariantClear gives back.
      v.vt = type_;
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
    // Looked up before ToVariant runs, so that an index out of range throws while v owns nothing.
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
        return;
      }
    } else {
      // A typed array takes only its own element type: an Int16 value 5 stored into a VT_R8 array
      // becomes 5.0 first.
      hr = VariantChangeType(&v, &v, 0, type_);
      if (SUCCEEDED(hr)) {
        // Strings and interface pointers are passed as the pointer itself, other types by address.
        // The call stores its own copy or reference, so v is still cleared below.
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
    // Computed in 64 bits so that the subtraction cannot overflow. With a lower bound of 1, index
    // 1 gives offset 0.
    const std::int64_t offset = std::int64_t{i} - bound.lLbound;
    if (array_->pvData == nullptr || array_->cbElements != sizeof(VARIANT) || offset < 0 ||
        offset >= std::int64_t{bound.cElements}) {
      throw ErrorOf(ErrorKind::OutOfRange);
    }
    return static_cast<VARIANT*>(array_->pvData)[offset];
  }
  LONG checked(std::size_t index) const {
    checkIndex(index);
    if (static_cast<LONG>(index) < lower_) {
      throw ErrorOf(ErrorKind::OutOfRange);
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
  // The length is taken once by the caller; if the script lengthens its array later, this view
  // does not see the new elements.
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
    remote_->invokeWithModes(std::to_string(index), CallKind::PropertyPut, args, 1);
  }

 private:
  std::shared_ptr<RemoteObject> remote_;
  std::size_t size_;
};

// Follows references to VARIANTs down to the one that holds the data. References to a typed
// variable stay as they are, and FromVariant reads through those.
const VARIANT& Deref(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal != nullptr) return Deref(*v.pvarVal);
  return v;
}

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
  // The view refers to the caller's array and must not outlive it, which is why a source about to
  // be freed (own) is copied out instead.
  auto view = std::make_shared<SafeArrayValues>(array);
  if (!own) return Value(ArrayRef(view));
  auto copy = std::make_shared<VectorArray>(view->size());
  // The copy keeps the array's own indices: bounds 1 to 3 fill places 1 to 3 of a copy of size 4.
  // Negative indices have no place in it and are left out.
  for (std::size_t i = static_cast<std::size_t>(std::max<LONG>(lower, 0)); i < view->size(); ++i) {
    copy->store(i, view->load(i));
  }
  return Value(ArrayRef(copy));
}

// Copies `bytes` into a one-dimensional byte array of the same length.
bool FillBytes(SAFEARRAY* array, const ByteArray& bytes) {
  VARTYPE type = VT_EMPTY;
  if (array == nullptr || SafeArrayGetDim(array) != 1 ||
      FAILED(SafeArrayGetVartype(array, &type)) || type != VT_UI1 ||
      array->rgsabound[0].cElements != bytes.size()) {
    return false;
  }
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return false;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  return true;
}

}  // namespace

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
  // memcpy must not be given a null pointer even for zero bytes, and an empty vector may have one.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  return array;
}

Value FromVariant(const VARIANT& in, bool scriptArrays, bool own) {
  const VARIANT& v = Deref(in);
  const bool byRef = (v.vt & VT_BYREF) != 0;
  const VARTYPE type = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
  if ((type & VT_ARRAY) != 0) return FromArray(byRef ? *v.pparray : v.parray, own);
  switch (type) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:  // a missing optional argument
      return Value();
    case VT_I2:
      return Value(static_cast<std::int16_t>(byRef ? *v.piVal : v.iVal));
    case VT_I4:
    case VT_INT:
      return Value(static_cast<std::int32_t>(byRef ? *v.plVal : v.lVal));
    case VT_UI1:
      return Value(static_cast<std::int16_t>(byRef ? *v.pbVal : v.bVal));
    case VT_R8:
      return Value(byRef ? *v.pdblVal : v.dblVal);
    case VT_R4:
      return Value(static_cast<double>(byRef ? *v.pfltVal : v.fltVal));
    case VT_BOOL:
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
      // Exposed by this module: hand back the portable object itself.
      Value out;
      ExposedObject* mine = nullptr;
      if (SUCCEEDED(
              dispatch->QueryInterface(ExposedObjectIid(), reinterpret_cast<void**>(&mine)))) {
        out = Value(mine->object());
        mine->Release();
      } else if (scriptArrays) {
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
      dispatch->Release();
      return out;
    }
    default: {
      VARIANT d;
      VariantInit(&d);
      const HRESULT hr = VariantChangeType(&d, const_cast<VARIANT*>(&v), 0, VT_R8);
      if (FAILED(hr)) throw HostError(ErrorKind::TypeMismatch, "unsupported value type");
      return Value(d.dblVal);
    }
  }
}

// Overwrites out without freeing what it held, so it must be given a fresh VARIANT or one already
// cleared.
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
      SAFEARRAY* array = NewArray(VT_VARIANT, items.size());
      for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        VARIANT item;
        ToVariant(items.load(static_cast<std::size_t>(i)), &item);
        // The array stores its own copy of the item, so the local one is cleared in each round.
        SafeArrayPutElement(array, &i, &item);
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

// ---- ArgBridge ----

ArgBridge::ArgBridge(const DISPPARAMS& params, std::size_t count, std::uint32_t scriptArrayMask) {
  // Arguments beyond count are ignored and missing ones simply have no entry. The sources point
  // into the caller's argument list, which must stay in place until writeBack has run.
  const std::size_t n = std::min<std::size_t>(count, params.cArgs);
  sources_.reserve(n);
  values_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // With three arguments, i = 0 reads rgvarg[2] and i = 2 reads rgvarg[0].
    VARIANT* v = &params.rgvarg[params.cArgs - 1 - i];
    sources_.push_back(v);
    // The mask has 32 bits, and shifting by 32 or more would be undefined.
    const bool scripts = i < 32 && ((scriptArrayMask >> i) & 1U) != 0;
    values_.push_back(FromVariant(*v, scripts));
  }
  // Kept for writeBack, which compares against them to find the arguments the member replaced.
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
      VariantClear(v->pvarVal);
      *v->pvarVal = fresh;
      continue;
    }
    const auto type = static_cast<VARTYPE>(v->vt & ~VT_BYREF);
    if ((type & VT_ARRAY) != 0) {
      // An array by reference (the exchange buffer): bytes of unchanged
      // length go into the caller's own array; anything else of the
      // reference's type replaces it.
      SAFEARRAY*& target = *v->pparray;
      const auto* bytes = now.get<ByteArray>();
      const bool filled =
          bytes != nullptr && type == (VT_ARRAY | VT_UI1) && FillBytes(target, *bytes);
      if (!filled && fresh.vt == type &&
          (target == nullptr || SUCCEEDED(SafeArrayDestroy(target)))) {
        target = fresh.parray;
        fresh.vt = VT_EMPTY;
      }
      VariantClear(&fresh);
      continue;
    }
    // A typed reference takes the value in its own type.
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
