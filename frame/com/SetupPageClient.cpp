// The setup page component as QzTools opens it: created by class identifier,
// called by name and through its page interface. Windows only.
#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "frame/com/Entry.h"
#include "frame/com/Errors.h"
#include "frame/com/ExposedObject.h"
#include "frame/com/RemoteObject.h"
#include "frame/com/SetupPageInterface.h"
#include "frame/com/Variant.h"

namespace qz::com {

namespace {

// Reaches one page object by two routes: calls by name go through remote_, and firstMethod goes
// through the page's own interface. remote_ and page_ each hold a reference of their own, and each
// gives it back on destruction.
class ComSetupPage final : public SetupPage {
 public:
  explicit ComSetupPage(IDispatch* page) : remote_(page), page_(page) { page_->AddRef(); }
  ~ComSetupPage() override { page_->Release(); }
  ComSetupPage(const ComSetupPage&) = delete;
  ComSetupPage& operator=(const ComSetupPage&) = delete;

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override {
    return remote_.invoke(name, kind, args);
  }

  std::int32_t firstMethod(Value& savObj, Value& datObj, Value& parent) override {
    ISetupPage* face = nullptr;
    const GUID iid = ToGuid(kSetupPageInterface);
    HRESULT hr = page_->QueryInterface(iid, reinterpret_cast<void**>(&face));
    if (FAILED(hr)) throw ErrorOf(hr, nullptr);
    const std::array<ObjectRef, 3> objects{ToObject(savObj), ToObject(datObj), ToObject(parent)};
    // DispatchOf returns counted references, so each slot that is not null owns one. The call gets
    // the addresses of the slots and may leave other objects in them.
    std::array<IDispatch*, 3> refs{DispatchOf(objects[0]), DispatchOf(objects[1]),
                                   DispatchOf(objects[2])};
    LONG result = 0;
    hr = face->SetDevPageAll(&refs[0], &refs[1], &refs[2], &result);
    face->Release();
    // Turns what a slot holds after the call into a Value and then releases the slot's reference;
    // a null slot becomes an empty object.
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
    // The slots are emptied before hr is checked, so that a failed call gives its references back
    // too. The caller's three values are assigned only after success and keep their old contents
    // otherwise.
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
  // A page that cannot be created names its class, so that the integrator
  // knows which component to install or register; the result stays the
  // host error it always was.
  static HostError CreateFailure(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string clsid = kSetupPageClass.toString();
    if (hr == REGDB_E_CLASSNOTREG) {
      return HostError(ErrorKind::HostRaised, "the setup page component " + clsid +
                                                  " is not registered (class not registered, " +
                                                  code + "): install or register it");
    }
    return HostError(
        ErrorKind::HostRaised,
        "the setup page component " + clsid + " cannot be created: " + ErrorOf(hr, nullptr).what());
  }

 public:
  std::shared_ptr<SetupPage> create() override {
    IDispatch* page = nullptr;
    const GUID clsid = ToGuid(kSetupPageClass);
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                        IID_IDispatch, reinterpret_cast<void**>(&page));
    if (FAILED(hr) || page == nullptr) throw CreateFailure(FAILED(hr) ? hr : E_FAIL);
    auto out = std::make_shared<ComSetupPage>(page);
    page->Release();
    return out;
  }
};

}  // namespace

std::shared_ptr<SetupPageFactory> MakeSetupPageFactory() {
  return std::make_shared<ComSetupPageFactory>();
}

}  // namespace qz::com
