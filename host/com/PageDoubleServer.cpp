// QzSetupPageDouble.dll: a stand-in for the setup page component, registered
// under the page's class identifier, recording what it is handed; and
// "QzTest.SetupPageLog", which reads that record and sets how the page fails.
#include "frame/SetupPage.h"
#include "frame/com/SetupPageInterface.h"
#include "host/com/TestServer.h"
#include "sim/SimSetupPage.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM interfaces have none by design

namespace qz::com::test {

namespace {

// One factory for the whole DLL, built on first use. Pages created through COM and the log object
// both go through it, which is how a script can set a failure beforehand and read afterwards what
// a page was handed.
sim::SimSetupPageFactory& Pages() {
  static sim::SimSetupPageFactory pages;
  return pages;
}

// The page interface: IDispatch, then SetDevPageAll as its first method.
class PageDouble final : public ISetupPage {
 public:
  // The module count rises once per page, not once per reference, and Release lowers it once when
  // the page goes. Until then DllCanUnloadNow answers S_FALSE.
  explicit PageDouble(std::shared_ptr<SetupPage> page) : page_(std::move(page)) { ++ModuleCount(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == ToGuid(kSetupPageInterface)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      delete this;
      --ModuleCount();
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n != nullptr) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** t) override {
    if (t != nullptr) *t = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    if (count != 1 || _wcsicmp(names[0], L"SetDevPageAll") != 0) return DISP_E_UNKNOWNNAME;
    ids[0] = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* info, UINT*) override {
    if (id != 1) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr || params->cArgs != 3) return DISP_E_BADPARAMCOUNT;
    return Guarded([&] {
      try {
        ArgBridge bridge(*params, 3, 0);
        const Value answer = page_->invoke("SetDevPageAll", CallKind::Method, bridge.values());
        bridge.writeBack();
        if (result != nullptr) ToVariant(answer, result);
        return S_OK;
      } catch (const HostError& e) {
        return ReportToCaller(e, "SetDevPageAll", info);
      }
    });
  }
  // The page interface's first method.
  HRESULT STDMETHODCALLTYPE SetDevPageAll(IDispatch** sav, IDispatch** dat, IDispatch** parent,
                                          LONG* result) override {
    if (sav == nullptr || dat == nullptr || parent == nullptr || result == nullptr)
      return E_POINTER;
    VARIANTARG args[3];
    args[2].vt = VT_BYREF | VT_DISPATCH;
    args[2].ppdispVal = sav;
    args[1].vt = VT_BYREF | VT_DISPATCH;
    args[1].ppdispVal = dat;
    args[0].vt = VT_BYREF | VT_DISPATCH;
    args[0].ppdispVal = parent;
    DISPPARAMS params{args, nullptr, 3, 0};
    return Guarded([&] {
      try {
        ArgBridge bridge(params, 3, 0);
        auto values = bridge.values();
        *result = page_->firstMethod(values[0], values[1], values[2]);
        bridge.writeBack();
        return S_OK;
      } catch (const HostError& e) {
        return ReportToCaller(e, "SetDevPageAll", nullptr);
      }
    });
  }

 private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<SetupPage> page_;
};

HRESULT CreatePage(REFIID riid, void** ppv) {
  std::shared_ptr<SetupPage> page;
  try {
    page = Pages().create();
  } catch (const HostError&) {
    return REGDB_E_CLASSNOTREG;  // as if the component were not installed
  }
  return Guarded([&] {
    auto* double_ = new PageDouble(std::move(page));
    const HRESULT hr = double_->QueryInterface(riid, ppv);
    double_->Release();
    return hr;
  });
}

// The record of the page double, read and set by name.
class PageLog final : public Dispatch {
 public:
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override {
    auto& p = Pages();
    auto is = [&](std::string_view n) { return NamesEqual(name, n); };
    // Setters match only as a property put. Reading one of those names falls through to the
    // member-missing error at the end.
    const bool put = kind == CallKind::PropertyPut;
    if (is("Reset")) {
      // Clears the failure settings as well as the record, so that nothing set for one test
      // carries over into the next.
      p.log = {};
      p.failCreate = p.failCall = false;
      p.result = 0;
      p.leaveDatObj.reset();
      p.leaveParent.reset();
      return {};
    }
    if (is("Created")) return Value(static_cast<std::int32_t>(p.log.created));
    if (is("Calls")) return Value(static_cast<std::int32_t>(p.log.calls.size()));
    if (is("FailCreate") && put) {
      // Tested against zero rather than 1, so both 1 and -1 switch the failure on.
      p.failCreate = ToDouble(args[0]) != 0;
      return {};
    }
    if (is("FailCall") && put) {
      p.failCall = ToDouble(args[0]) != 0;
      return {};
    }
    if (is("Result") && put) {
      p.result = ToInt32(args[0]);
      return {};
    }
    if (is("LeaveDatObj") && put) {
      p.leaveDatObj = args[0];
      return {};
    }
    // How(i), Sav(i), Dat(i), Parent(i): what call i was handed.
    if ((is("How") || is("Sav") || is("Dat") || is("Parent")) && args.size() == 1) {
      // Calls are numbered from 0: after two calls, 0 and 1 are valid. A negative index turns into
      // a huge unsigned number and fails the same bound check.
      const auto i = static_cast<std::size_t>(ToInt32(args[0]));
      if (i >= p.log.calls.size()) throw HostError(ErrorKind::OutOfRange, "no such call");
      const sim::PageCall& c = p.log.calls[i];
      if (is("How")) return Value(c.how);
      if (is("Sav")) return c.savObj;
      if (is("Dat")) return c.datObj;
      return c.parent;
    }
    throw HostError(ErrorKind::MemberMissing, "QzTest.SetupPageLog has no " + std::string(name));
  }
};

HRESULT CreateLog(REFIID riid, void** ppv) {
  return Guarded([&] { return CreateExposed(std::make_shared<PageLog>(), riid, ppv); });
}

// The page has no program name and can be reached only by its class identifier; the log is also
// registered under a name for scripts.
const TestClass kClasses[] = {
    {kSetupPageClass, nullptr, &CreatePage},
    {Guid::Parse("7D0D61A5-A438-4062-9731-B7F275189BE5"), L"QzTest.SetupPageLog", &CreateLog},
};

}  // namespace

// The table has static storage, which the span and the class factories holding references to its
// entries depend on.
std::span<const TestClass> TestClasses() {
  return kClasses;
}

}  // namespace qz::com::test
