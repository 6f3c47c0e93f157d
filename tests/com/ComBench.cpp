// Late-bound CollectDevDat through IDispatch::Invoke, as the host calls it,
// next to calls that do no work with the same arguments, measured in one run.
// Google Benchmark has no Windows build here: this program times batches
// with QueryPerformanceCounter and prints the median per call.
// Run under Wine after registering the DLLs (see README, Performance).
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <vector>

#include "frame/DevObj.h"
#include "frame/HostObjects.h"
#include "frame/com/Errors.h"
#include "frame/com/ExposedObject.h"
#include "frame/com/RemoteObject.h"
#include "frame/com/Variant.h"
#include "sim/Instrument.h"
#include "link/Devbas.h"
#include "qz34m/Identity.h"
#include "tests/com/StubDispatch.h"

namespace {

// A clock that costs nothing (see the framed exchange piece).
class FrozenClock final : public qz::Clock {
 public:
  [[nodiscard]] std::int64_t wallMs() const override { return 0; }
  [[nodiscard]] std::int64_t monotonicUs() const override { return 0; }
};

}  // namespace

namespace {

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // COM interfaces have none by design

// A parent device written against the platform API that answers every
// exchange at once with a valid reply for the address asked.
class InstantParent final : public qz::com::stubs::StubDispatch {
 public:
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID,
                                          DISPID* ids) override {
    ids[0] = _wcsicmp(names[0], L"ParentDev") == 0 ? 2 : 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    if (id == 2) {  // ParentDev: itself, so one object is SavObj and parent
      result->vt = VT_DISPATCH;
      result->pdispVal = this;
      return S_OK;
    }
    // ComOutInDat(buffer, n, 1, 10, 0, 300): the buffer is the last in rgvarg.
    VARIANT& buffer = p->rgvarg[p->cArgs - 1];
    SAFEARRAY* array = (buffer.vt & VT_BYREF) != 0 ? *buffer.pparray : buffer.parray;
    std::uint8_t* bytes = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&bytes));
    const auto address = static_cast<std::int32_t>((bytes[0] + 0x80U) & 0xFFU);
    const auto reply = qz::sim::Instrument::MakeReply(1234, 1000, 50, 0, 30, address);
    std::copy(reply.begin(), reply.end(), bytes);
    SafeArrayUnaccessData(array);
    if (result != nullptr) {
      result->vt = VT_I4;
      result->lVal = 10;
    }
    return S_OK;
  }
};

// An IDispatch whose Invoke does nothing: the floor of a late-bound call.
class EmptyDispatch final : public qz::com::stubs::StubDispatch {
 public:
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    if (result != nullptr) {
      result->vt = VT_I4;
      result->lVal = 0;
    }
    return S_OK;
  }
};

// An object with the QZ34M dual interface whose members all do nothing, called
// through the platform's own type-library dispatch (DispInvoke): the cost of
// an empty late-bound call as the platform makes it, arguments checked and
// passed on by the type information. Every slot is one function that
// ignores its arguments, which the x64 calling convention allows.
[[maybe_unused]] HRESULT STDMETHODCALLTYPE DoNothing(void* /*self*/) {
  return S_OK;
}

struct StdEmpty {
  const void* const* vtable;
};

using qz::com::ToGuid;

[[maybe_unused]] ITypeInfo* Qz34mInterfaceInfo() {
  const qz::ComponentIdentity& c = qz::kQz34mIdentity;
  ITypeLib* lib = nullptr;
  ITypeInfo* info = nullptr;
  if (FAILED(LoadRegTypeLib(ToGuid(c.library), c.versionMajor, c.versionMinor, 0, &lib)) ||
      FAILED(lib->GetTypeInfoOfGuid(ToGuid(c.iface), &info))) {
    std::fprintf(stderr, "the QZ34M type library is not registered\n");
    std::exit(1);
  }
  lib->Release();
  return info;
}

IDispatch* Create(const wchar_t* progId) {
  CLSID clsid{};
  IDispatch* d = nullptr;
  if (FAILED(CLSIDFromProgID(progId, &clsid)) ||
      FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&d)))) {
    std::fprintf(stderr, "%ls is not registered\n", progId);
    std::exit(1);
  }
  return d;
}

DISPID IdOf(IDispatch* d, const wchar_t* name) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  return id;
}

// Median nanoseconds per call over batches.
double Time(const std::function<void()>& call) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  constexpr int kBatch = 2000;
  std::vector<double> perCall;
  for (int round = 0; round < 15; ++round) {
    LARGE_INTEGER a;
    LARGE_INTEGER b;
    QueryPerformanceCounter(&a);
    for (int i = 0; i < kBatch; ++i) call();
    QueryPerformanceCounter(&b);
    perCall.push_back(static_cast<double>(b.QuadPart - a.QuadPart) * 1e9 /
                      static_cast<double>(frequency.QuadPart) / kBatch);
  }
  std::sort(perCall.begin(), perCall.end());
  return perCall[perCall.size() / 2];
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  InstantParent parent;
  EmptyDispatch empty;

  // CollectDevDat(DatF, Dat, msg) with Dat a 66-element array by reference.
  SAFEARRAYBOUND bound{66, 0};
  VARIANT dat;
  VariantInit(&dat);
  dat.vt = VT_ARRAY | VT_VARIANT;
  dat.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  VARIANT none;
  VariantInit(&none);
  VARIANTARG args[3];
  args[2].vt = VT_BYREF | VT_VARIANT;
  args[2].pvarVal = &none;
  args[1].vt = VT_BYREF | VT_VARIANT;
  args[1].pvarVal = &dat;
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = &none;
  DISPPARAMS params{args, nullptr, 3, 0};

  auto invoke = [&](IDispatch* d, DISPID id) {
    VARIANT result;
    VariantInit(&result);
    UINT argError = 0;
    d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
              &argError);
    VariantClear(&result);
  };

  // QZ34M after run start, its parent the instant one; loops 6 and 0.
  auto started = [&](LONG loops) {
    IDispatch* d = Create(L"QZ34M.DevObj");
    VARIANTARG v;
    v.vt = VT_I4;
    v.lVal = loops;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{&v, &put, 1, 1};
    d->Invoke(IdOf(d, L"设置回路"), IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr,
              nullptr);
    v.lVal = 1;
    d->Invoke(IdOf(d, L"DevNumber"), IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr,
              nullptr);
    IDispatch* sav = &parent;
    VARIANTARG run[2];
    run[1].vt = VT_BYREF | VT_DISPATCH;
    run[1].ppdispVal = &sav;
    run[0].vt = VT_BYREF | VT_DISPATCH;
    run[0].ppdispVal = &sav;
    DISPPARAMS rp{run, nullptr, 2, 0};
    VARIANT r;
    VariantInit(&r);
    d->Invoke(IdOf(d, L"InitDevRun"), IID_NULL, 0, DISPATCH_METHOD, &rp, &r, nullptr, nullptr);
    return d;
  };
  IDispatch* six = started(6);
  IDispatch* zero = started(0);
  IDispatch* tools = Create(L"QzTools.DevObj");
  const DISPID collect = IdOf(six, L"CollectDevDat");
  const DISPID toolsCollect = IdOf(tools, L"CollectDevDat");

  // The parent's own share of an exchange: its ComOutInDat called directly
  // with the arguments the driver passes (buffer by reference, the count and
  // four constants by value), built once.
  SAFEARRAYBOUND frameBound{128, 0};
  SAFEARRAY* frame = SafeArrayCreate(VT_UI1, 1, &frameBound);
  {
    std::uint8_t* bytes = nullptr;
    SafeArrayAccessData(frame, reinterpret_cast<void**>(&bytes));
    bytes[0] = 0x81;
    SafeArrayUnaccessData(frame);
  }
  VARIANTARG exchange[6];
  const LONG constants[5] = {8, 1, 10, 0, 300};
  for (int k = 0; k < 5; ++k) {
    exchange[4 - k].vt = k == 0 ? VT_I4 : VT_I2;
    if (k == 0) {
      exchange[4 - k].lVal = constants[k];
    } else {
      exchange[4 - k].iVal = static_cast<SHORT>(constants[k]);
    }
  }
  exchange[5].vt = VT_BYREF | VT_ARRAY | VT_UI1;
  exchange[5].pparray = &frame;
  DISPPARAMS exchangeParams{exchange, nullptr, 6, 0};
  const double tParent = Time([&] {
    VARIANT result;
    VariantInit(&result);
    parent.Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                  &exchangeParams, &result, nullptr, nullptr);
    VariantClear(&result);
  });

  // Pieces of one polled loop, each on its own.
  const qz::ObjectRef remote = std::make_shared<qz::com::RemoteObject>(&parent);
  qz::Value buffer{qz::ByteArray(128, 0)};
  (*buffer.get<qz::ByteArray>())[0] = 0x81;
  const double tOutgoing = Time([&] { qz::host::ComOutInDat(remote, buffer, 8); });
  qz::devbas::Link link(qz::devbas::LinkVariant::Serial);
  link.parentSlot() = remote;
  link.setAddress(1);
  qz::devbas::Exchange last;
  const double tLinked = Time([&] { last = link.SendRecvFrame(qz::devbas::MakeReadFrame(1, 11)); });
  // The same with the statistics' clock readings taken out: what the link
  // itself costs next to the platform's clock.
  const FrozenClock frozen;
  link.trace().clock = &frozen;
  const double tLinkedNoClock =
      Time([&] { last = link.SendRecvFrame(qz::devbas::MakeReadFrame(1, 11)); });
  const double tClock = Time([&] { (void)qz::SystemClock().monotonicUs(); });
  const double tReplyWord = Time([&] { (void)last.reply.word(6); });
  const qz::Value datView = qz::com::FromVariant(dat);
  const double tStore = Time([&] { qz::ArrayOf(datView).store(7, qz::Value(12.5)); });
  const double tLoad = Time([&] { (void)qz::ArrayOf(datView).load(7); });

  const double tEmpty = Time([&] { invoke(&empty, 1); });
  double tStdEmpty = 0;
#if defined(_WIN64)
  {
    static std::array<const void*, 512> slots;
    slots.fill(reinterpret_cast<const void*>(&DoNothing));
    StdEmpty object{slots.data()};
    ITypeInfo* info = Qz34mInterfaceInfo();
    LPOLESTR names[1] = {const_cast<LPOLESTR>(L"CollectDevDat")};
    DISPID id = DISPID_UNKNOWN;
    info->GetIDsOfNames(names, 1, &id);
    tStdEmpty = Time([&] {
      VARIANT result;
      VariantInit(&result);
      UINT argError = 0;
      DispInvoke(&object, info, id, DISPATCH_METHOD, &params, &result, nullptr, &argError);
      VariantClear(&result);
    });
    info->Release();
  }
#endif
  const double tTools = Time([&] { invoke(tools, toolsCollect); });
  const double tZero = Time([&] { invoke(zero, collect); });
  const double tSix = Time([&] { invoke(six, collect); });

  std::printf(
      "late-bound Invoke, median ns per call (same arguments: DatF, Dat[66] by ref, msg)\n");
  std::printf("  empty IDispatch::Invoke                      %9.0f\n", tEmpty);
  std::printf("  empty member through the platform's DispInvoke %8.0f\n", tStdEmpty);
  std::printf("  QzTools CollectDevDat (member doing nothing)  %9.0f\n", tTools);
  std::printf(
      "  QZ34M CollectDevDat, no loop polled           %9.0f  (%.2fx the member doing nothing)\n",
      tZero, tZero / tTools);
  std::printf(
      "  QZ34M CollectDevDat, six loops, instant parent %8.0f  (%.2fx; %.0f ns per exchange)\n",
      tSix, tSix / tTools, (tSix - tZero) / 6);
  std::printf(
      "  the instant parent's own ComOutInDat          %9.0f  (driver and shell per exchange: "
      "%.0f)\n",
      tParent, (tSix - tZero) / 6 - tParent);
  std::printf(
      "  pieces: outgoing ComOutInDat %.0f, framed exchange %.0f (with a clock that costs "
      "nothing %.0f; one reading of the monotonic clock %.0f), reply word %.0f, channel store "
      "%.0f, channel load %.0f\n",
      tOutgoing, tLinked, tLinkedNoClock, tClock, tReplyWord, tStore, tLoad);
  SafeArrayDestroy(frame);
  six->Release();
  zero->Release();
  tools->Release();
  VariantClear(&dat);
  CoUninitialize();
  return 0;
}
