// The registered components driven as the host runtime drives them: created
// by ProgID and called by name only (GetIDsOfNames, then Invoke), against the
// simulated host exposed as COM objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "components/Components.h"
#include "frame/DevObj.h"
#include "frame/HostObjects.h"
#include "frame/com/Errors.h"
#include "frame/com/ExposedObject.h"
#include "frame/com/RemoteObject.h"
#include "frame/com/Variant.h"
#include "link/Devbas.h"
#include "qz34m/Identity.h"
#include "tests/com/StubDispatch.h"

namespace qz::com {
namespace {

// Gives each test its own COM initialisation. The objects a test body holds in local variables are
// released before TearDown runs, while COM is still available.
class Com : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override { CoUninitialize(); }
};

// A late-bound object: every call goes through GetIDsOfNames and Invoke.
struct Late {
  // Shared, so the object can also be passed to other components as an ObjectRef and stays alive
  // while one of them holds it.
  std::shared_ptr<RemoteObject> object;

  static Late Create(const wchar_t* progId) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << "not registered";
    IDispatch* d = nullptr;
    const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                        reinterpret_cast<void**>(&d));
    EXPECT_EQ(hr, S_OK);
    Late late{std::make_shared<RemoteObject>(d)};
    // Gives back the reference that CoCreateInstance returned. The RemoteObject must hold one of
    // its own by now, since `late` goes on using the object.
    d->Release();
    return late;
  }
  // Works on its own copy of the arguments, so a new value the callee assigns to one of them is
  // lost; byRef leaves it in the caller's vector.
  Value operator()(std::string_view name, std::vector<Value> args = {}) const {
    return object->invoke(name, CallKind::Method, args);
  }
  // Calls with the caller's own variables by reference (arrays come back changed).
  Value byRef(std::string_view name, std::vector<Value>& args) const {
    return object->invoke(name, CallKind::Method, args);
  }
  Value get(std::string_view name) const { return object->invoke(name, CallKind::PropertyGet, {}); }
  void put(std::string_view name, Value v) const {
    std::vector<Value> args{std::move(v)};
    object->invoke(name, CallKind::PropertyPut, args);
  }
  [[nodiscard]] Value ref() const { return Value(ObjectRef(object)); }
};

// Converts before comparing, so a count may come back in whichever integer type the host chose; a
// value that is no number raises HostError.
std::int32_t I(const Value& v) {
  return ToInt32(v);
}
std::string Item(const Value& array, std::size_t i) {
  return ToText(ArrayOf(array).load(i));
}

TEST_F(Com, Qz34mConfigurationChannelsAcquisitionAndCommands) {
  Late host = Late::Create(L"QzSim.Host");
  host("Setup",
       {Value("serial"), Value(std::int32_t{6}), Value(std::int32_t{1}), Value(std::int32_t{3})});
  Late dev = Late::Create(L"QZ34M.DevObj");
  const Value sav = host.get("SavObj");
  const Value dat = host.get("DatObj");

  EXPECT_EQ(dev.get("DevChannel"), Value(std::int32_t{66}));
  EXPECT_EQ(dev("InitNewDev", {sav}), Value(std::int32_t{0}));
  dev.put("设置回路", Value(std::int32_t{3}));
  EXPECT_EQ(dev.get("设置回路"), Value(std::int32_t{3}));
  EXPECT_EQ(dev("GetDevName"), Value("Zenvar_QZ34M仪表"));
  EXPECT_EQ(dev("GetDevHelp"), Value(std::int32_t{0}));  // no help file beside the DLL

  std::vector<Value> arrays{MakeArray(66), MakeArray(66)};
  EXPECT_EQ(dev.byRef("GetChlType", arrays), Value(std::int32_t{0}));
  // With three loops set, channel 3 is labelled as the value of loop 3 and channel 4 as unused,
  // while the array keeps its 66 entries.
  EXPECT_EQ(Item(arrays[1], 0), "通讯状态");
  EXPECT_EQ(Item(arrays[1], 3), "回路3PV值");
  EXPECT_EQ(Item(arrays[1], 4), "回路4未使用");
  EXPECT_EQ(Item(arrays[1], 65), "Loc");

  EXPECT_EQ(dev("InitDevRun", {sav, dat}), Value(std::int32_t{0}));
  // The arguments of CollectDevDat in order: DatF, the channel array Dat and the message. The same
  // vector serves every cycle, so the channels keep their values from one call to the next.
  std::vector<Value> cycle{Value(), MakeArray(66), Value()};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(dev.byRef("CollectDevDat", cycle), Value(std::int32_t{0}));
  EXPECT_EQ(ArrayOf(cycle[1]).load(0), Value(std::int16_t{0}));
  EXPECT_EQ(ArrayOf(cycle[1]).load(25), Value(30.0));  // the simulator's input spec
  // Each cycle makes one exchange per loop, so 14 cycles with 3 loops send 42 frames.
  EXPECT_EQ(I(host.get("FrameCount")), 14 * 3);
  EXPECT_EQ(host("Frame", {Value(std::int32_t{0})}), Value(devbas::MakeReadFrame(1, 11).str()));

  // The four names must exist in the host before the command runs, because the read stores its
  // results under them. The command spells them in lower case and still reaches T1 to T4.
  for (const char* t : {"T1", "T2", "T3", "T4"}) host("Define", {Value(t), Value(0.0)});
  EXPECT_EQ(dev("RunDevCommand", {dat, Value("read(103,t1,t2,t3,t4)")}), Value(std::int32_t{0}));
  EXPECT_EQ(host("ValueOf", {Value("T4")}), Value(30.0));
  // Empties the list of frames so that frame 0 is the one sent by the next command.
  host("ClearFrames");
  EXPECT_EQ(dev("RunDevCommand", {dat, Value("WRITE(111,5)")}), Value(std::int32_t{0}));
  // The command's 111 leaves as code 22 for address 1, and the value 5 goes out unscaled.
  EXPECT_EQ(host("Frame", {Value(std::int32_t{0})}), Value(devbas::MakeWriteFrame(1, 22, 5).str()));
  // 70000 does not fit in 16 bits; the command reports this by returning -1 and raises nothing.
  EXPECT_EQ(dev("RunDevCommand", {dat, Value("WRITE(111,70000)")}), Value(std::int32_t{-1}));
  // The blank before the parenthesis is enough to change the answer to 2, distinct from both
  // success (0) and failure (-1).
  EXPECT_EQ(dev("RunDevCommand", {dat, Value("READ (103,T1,T2,T3,T4)")}), Value(std::int32_t{2}));

  host("Fault", {Value("raise")});
  // A failing port does not make the member fail: the call still returns 0, and the trouble shows
  // in channel 0, which changes from 0 to 1.
  EXPECT_EQ(dev.byRef("CollectDevDat", cycle), Value(std::int32_t{0}));
  EXPECT_EQ(ArrayOf(cycle[1]).load(0), Value(std::int16_t{1}));
}

// A portable object handed out comes back to its own module as itself; one
// that another module exposes (the simulated host's, as a host runtime's
// objects are to a component) is reached through its IDispatch only, so what
// fails inside it comes back as a failed call, never as a C++ exception
// raised through frames of another module.
TEST_F(Com, AnObjectOfAnotherModuleIsReachedThroughItsDispatchOnly) {
  struct Answer final : Dispatch {
    Value invoke(std::string_view, CallKind, std::span<Value>) override {
      return Value(std::int32_t{7});
    }
  };
  const ObjectRef mine = std::make_shared<Answer>();
  VARIANT handed;
  handed.vt = VT_DISPATCH;
  handed.pdispVal = DispatchOf(mine);
  EXPECT_EQ(ToObject(FromVariant(handed)), mine);
  VariantClear(&handed);

  Late host = Late::Create(L"QzSim.Host");
  host("Setup",
       {Value("serial"), Value(std::int32_t{1}), Value(std::int32_t{1}), Value(std::int32_t{3})});
  const ObjectRef parent = ToObject(host.get("Parent"));
  ASSERT_NE(dynamic_cast<RemoteObject*>(parent.get()), nullptr);
  host("Fault", {Value("raise")});
  std::vector<Value> exchange(6, Value(std::int32_t{0}));
  try {
    parent->invoke("ComOutInDat", CallKind::Method, exchange);
    ADD_FAILURE() << "the raising exchange returned";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "port error");
  }
}

// The integrator's trace: with QZ_TRACE_FILE naming a file, the devices the
// DLLs create write their run start, every exchange and their statistics
// there; a path that cannot be written changes no result of any call.
struct TraceRun {
  // Four entries in a fixed order: run start and one cycle of the QZ34M, then run start and one
  // WRITE of the QZ46.
  std::vector<std::int32_t> results;
  std::vector<Value> channels;
};

// Plays the same short session each time, so that runs differ only in the environment the caller
// has set. Each device lives in a block of its own and is released at its end, which is when its
// statistics are written.
TraceRun RunTracedDevices() {
  TraceRun run;
  {
    Late host = Late::Create(L"QzSim.Host");
    host("Setup",
         {Value("serial"), Value(std::int32_t{1}), Value(std::int32_t{1}), Value(std::int32_t{3})});
    Late dev = Late::Create(L"QZ34M.DevObj");
    const Value sav = host.get("SavObj");
    const Value dat = host.get("DatObj");
    dev("InitNewDev", {sav});
    dev.put("设置回路", Value(std::int32_t{1}));
    run.results.push_back(I(dev("InitDevRun", {sav, dat})));
    std::vector<Value> cycle{Value(), MakeArray(66), Value()};
    run.results.push_back(I(dev.byRef("CollectDevDat", cycle)));
    // Takes the elements out of the array so they can be compared after the device and the host
    // are gone. A cast to a reference throws if the array is of another kind, so a mistake here
    // cannot pass unnoticed.
    run.channels = dynamic_cast<VectorArray&>(ArrayOf(cycle[1])).items();
  }
  {
    Late host = Late::Create(L"QzSim.Host");
    host("Setup",
         {Value("modem"), Value(std::int32_t{1}), Value(std::int32_t{1}), Value(std::int32_t{3})});
    host("RequirePhone", {Value("0571-1234")});
    Late dev = Late::Create(L"QZ46.DevObj");
    const Value sav = host.get("SavObj");
    const Value dat = host.get("DatObj");
    dev("InitNewDev", {sav});
    dev.put("StrPhone", Value("999"));  // the wrong number: no carrier
    run.results.push_back(I(dev("InitDevRun", {sav, dat})));
    // The modem exchange is refused because of the wrong number, so the WRITE returns -1, the one
    // nonzero result of the session.
    run.results.push_back(I(dev("RunDevCommand", {dat, Value("WRITE(1,5)")})));
  }
  return run;
}

// Returns an empty text if the file cannot be opened; the searches in the test then fail rather
// than the reading. Binary mode keeps the bytes as they were written.
std::string ReadWhole(const std::wstring& path) {
  std::string text;
  if (FILE* f = _wfopen(path.c_str(), L"rb")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

TEST_F(Com, TraceFileHoldsTheExchangesAndChangesNoResult) {
  wchar_t folder[MAX_PATH];
  // The call returns 0 on failure. The folder it gives ends in a backslash, so the file name can
  // be appended directly.
  ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0U);
  const std::wstring path = std::wstring(folder) + L"qz-com-trace-test.log";
  // Removes what an earlier run may have left, including the neighbour ending in .1, so that the
  // text found below comes from this run.
  DeleteFileW(path.c_str());
  DeleteFileW((path + L".1").c_str());

  // A null value removes the variable, which makes the first run the untraced one that the others
  // are compared with.
  SetEnvironmentVariableW(L"QZ_TRACE_FILE", nullptr);
  const TraceRun plain = RunTracedDevices();
  SetEnvironmentVariableW(L"QZ_TRACE_FILE", path.c_str());
  // The variable is set before the session creates its devices, and the devices are gone again
  // when the call returns.
  const TraceRun traced = RunTracedDevices();
  // A folder is no file: the trace is skipped, silently.
  SetEnvironmentVariableW(L"QZ_TRACE_FILE", folder);
  const TraceRun unwritable = RunTracedDevices();
  SetEnvironmentVariableW(L"QZ_TRACE_FILE", nullptr);

  // Fixed values are checked first; without them, three sessions failing alike would still agree
  // with each other.
  EXPECT_EQ(plain.results, (std::vector<std::int32_t>{0, 0, 0, -1}));
  EXPECT_EQ(traced.results, plain.results);
  EXPECT_EQ(unwritable.results, plain.results);
  EXPECT_EQ(traced.channels, plain.channels);
  EXPECT_EQ(unwritable.channels, plain.channels);

  const std::string log = ReadWhole(path);
  // The text is already in memory, so the file can go before the checks and a failed one leaves
  // nothing behind.
  DeleteFileW(path.c_str());
  // QZ34M: the run start with its settings, the read of code 11 from address
  // 1 answered, and the statistics when the device went.
  EXPECT_NE(log.find("QZ34M"), std::string::npos) << log;
  EXPECT_NE(log.find("DevNumber=1 loops=1"), std::string::npos) << log;
  // The same request as in the exchange tests, address 1 and code 11, with a blank between the
  // bytes.
  EXPECT_NE(log.find("81 81 52 0B 00 00 53 0B"), std::string::npos) << log;
  EXPECT_NE(log.find(" ok"), std::string::npos) << log;
  // QZ46: the WRITE tried once with the wrong number and refused by the modem.
  EXPECT_NE(log.find("QZ46"), std::string::npos) << log;
  EXPECT_NE(log.find("StrPhone=\"999\""), std::string::npos) << log;
  EXPECT_NE(log.find("host-result"), std::string::npos) << log;
  EXPECT_NE(log.find("81 81 43 01"), std::string::npos) << log;
  // Counts how often the word occurs, continuing one character after each hit. Two devices were
  // released, so at least two are expected; other lines may contain the word as well.
  std::size_t stats = 0;
  for (std::size_t at = log.find("stats"); at != std::string::npos;
       at = log.find("stats", at + 1)) {
    ++stats;
  }
  EXPECT_GE(stats, 2U) << log;
}

TEST_F(Com, Qz46OverTheModemWithItsTelephoneNumber) {
  Late host = Late::Create(L"QzSim.Host");
  host("Setup",
       {Value("modem"), Value(std::int32_t{1}), Value(std::int32_t{1}), Value(std::int32_t{3})});
  // Makes the simulated modem accept this number alone, so an exchange succeeds only if StrPhone
  // really reaches it.
  host("RequirePhone", {Value("0571-1234")});
  Late dev = Late::Create(L"QZ46.DevObj");
  const Value sav = host.get("SavObj");
  const Value dat = host.get("DatObj");
  dev("InitNewDev", {sav});
  dev.put("StrPhone", Value("0571-1234"));
  dev.put("InputRange", Value(std::int32_t{5}));
  dev.put("Setpoint", Value(std::int32_t{1}));
  EXPECT_EQ(dev.get("DevNumber"), Value(std::int32_t{1}));
  std::vector<Value> arrays{MakeArray(34), MakeArray(34)};
  dev.byRef("GetChlType", arrays);
  EXPECT_EQ(Item(arrays[1], 4), "HlAL报警");
  EXPECT_EQ(Item(arrays[1], 13), "dF   回差");
  dev("InitDevRun", {sav, dat});
  std::vector<Value> cycle{Value(), MakeArray(34), Value()};
  for (int i = 0; i < 26; ++i) dev.byRef("CollectDevDat", cycle);
  EXPECT_EQ(ArrayOf(cycle[1]).load(0), Value(std::int16_t{0}));
  EXPECT_EQ(ArrayOf(cycle[1]).load(19), Value(30.0));
  // Arguments are counted from 0. ComOutInDat takes six, numbered 0 to 5, and the modem call adds
  // the telephone number as number 6.
  EXPECT_EQ(host("LastArg", {Value("parent"), Value("ComOutInDatModem"), Value(std::int32_t{6})}),
            Value("0571-1234"));
  // The operand CODE is a name the device looks up in the host, so it must be defined before the
  // command is run.
  host("Define", {Value("CODE"), Value(28.0)});
  host("ClearFrames");
  EXPECT_EQ(dev("RunDevCommand", {dat, Value("write(CODE,100)")}), Value(std::int32_t{0}));
  // The code comes from the variable (28), and the value 100 is sent as 1000, ten times as large.
  EXPECT_EQ(host("Frame", {Value(std::int32_t{0})}),
            Value(devbas::MakeWriteFrame(1, 28, 1000).str()));
  // Cut down to one byte, 257 would become code 1 and write to another parameter, so the command
  // has to refuse it.
  EXPECT_EQ(dev("RunDevCommand", {dat, Value("WRITE(257,1)")}), Value(std::int32_t{-1}));
}

TEST_F(Com, QzToolsRecordRegistrationAndTheSetupPage) {
  Late host = Late::Create(L"QzSim.Host");
  host("Setup",
       {Value("modem"), Value(std::int32_t{1}), Value(std::int32_t{1}), Value(std::int32_t{3})});
  for (std::int32_t v : {15, 7, 1, 2}) host("AddInt", {Value(v)});
  host("AddText", {Value("setup")});
  host("AddText", {Value("子设备")});
  host("AddTable", {Value(std::int32_t{16}), Value(std::int32_t{1})});
  host("AddTable", {Value(std::int32_t{16}), Value(std::int32_t{1})});
  Late log = Late::Create(L"QzTest.SetupPageLog");
  log("Reset");
  Late dev = Late::Create(L"QzTools.DevObj");
  const Value sav = host.get("SavObj");
  const Value dat = host.get("DatObj");

  // The page on a fresh object gets empty references.
  log.put("Result", Value(std::int32_t{3}));
  EXPECT_EQ(dev("SetDevPage", {sav}), Value(std::int32_t{3}));
  EXPECT_EQ(log("How", {Value(std::int32_t{0})}), Value("first method"));
  EXPECT_EQ(ToObject(log("Parent", {Value(std::int32_t{0})})), nullptr);

  EXPECT_EQ(dev.get("DevType"), Value(std::int32_t{1}));  // found as devType
  EXPECT_EQ(dev("InitDevRun", {sav, dat}), Value(std::int32_t{0}));
  EXPECT_EQ(dev.get("DevChannel"), Value(std::int32_t{16}));
  EXPECT_EQ(host("LastArg", {Value("parent"), Value("RegistChild"), Value(std::int32_t{0})}),
            Value("子设备"));
  EXPECT_EQ(I(host("CallCount", {Value("parent"), Value("ListenPhone")})), 1);

  log.put("Result", Value(std::int32_t{5}));
  EXPECT_EQ(dev("DevPropertyPage", {sav, dat, Value(), Value()}), Value(std::int32_t{5}));
  EXPECT_EQ(I(host("CallCount", {Value("parent"), Value("InitDevRun")})), 1);
  // The page was handed the very parent device of the host.
  IDispatch* handed = DispatchOf(ToObject(log("Parent", {Value(std::int32_t{1})})));
  IDispatch* parent = DispatchOf(ToObject(host.get("Parent")));
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  handed->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  parent->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  for (IUnknown* u : {static_cast<IUnknown*>(handed), static_cast<IUnknown*>(parent), a, b})
    u->Release();

  log.put("FailCreate", Value(true));
  EXPECT_EQ(dev("DevPropertyPage", {sav, dat, Value(), Value()}), Value(std::int32_t{-1}));
  // The failure names the page's class, which the integrator must install.
  try {
    dev("SetDevPage", {sav});
    ADD_FAILURE() << "SetDevPage succeeded without its page";
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("{126B1CA9-D343-4C19-A3F1-E12460D80077} is not "
                                         "registered (class not registered, 0x80040154)"),
              std::string::npos)
        << e.what();
  }
  log("Reset");
}

// Raw automation calls, as a host written against the platform API makes them.
struct Raw {
  // Holds one reference, released by the destructor. It stays null if creation fails, so tests
  // check it before making a call.
  IDispatch* d = nullptr;
  // The pointer is only borrowed from the caller, so a reference is added to balance the Release
  // in the destructor.
  explicit Raw(IDispatch* object) : d(object) { d->AddRef(); }
  explicit Raw(const wchar_t* progId) {
    CLSID clsid{};
    CLSIDFromProgID(progId, &clsid);
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                     reinterpret_cast<void**>(&d));
  }
  ~Raw() {
    if (d != nullptr) d->Release();
  }
  // A copied Raw would release the same reference twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  DISPID id(const wchar_t* name) const {
    // Remains DISPID_UNKNOWN if the object does not know the name, so a failed lookup shows in the
    // value and not as an error.
    DISPID out = DISPID_UNKNOWN;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &out);
    return out;
  }
  // The arguments come last to first, the order in which DISPPARAMS expects them. The vector is a
  // shallow copy of the VARIANTs: nothing is cleared here, and the caller goes on owning what they
  // point to.
  HRESULT invoke(DISPID member, WORD flags, std::vector<VARIANTARG> argsLastFirst, VARIANT* result,
                 EXCEPINFO* info) const {
    DISPID put = DISPID_PROPERTYPUT;
    // Automation requires the new value of a property put to be a named argument with the id
    // DISPID_PROPERTYPUT. Methods have no named argument, so the pointer is null and the count 0.
    DISPPARAMS p{argsLastFirst.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                 static_cast<UINT>(argsLastFirst.size()), flags == DISPATCH_PROPERTYPUT ? 1U : 0U};
    UINT argError = 0;
    return d->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, info, &argError);
  }
};

// A parent device written against the platform API that notes the request it
// was sent and then leaves the exchange buffer as `leave` says: answered in
// place, or replaced by another array (shorter, of the same length) or by none.
class BufferParent final : public stubs::StubDispatch {
 public:
  enum class Leave : std::uint8_t { InPlace, Shorter, SameLength, Nothing };
  Leave leave = Leave::InPlace;
  std::vector<std::uint8_t> request;  // the bytes counted by the second argument

  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    // Arguments are stored last to first, so the first one, the buffer, has the highest index and
    // the byte count the one below it.
    VARIANT& buffer = p->rgvarg[p->cArgs - 1];
    if (buffer.vt != (VT_BYREF | VT_ARRAY | VT_UI1)) return DISP_E_TYPEMISMATCH;
    // A reference to the caller's own pointer: assigning to `array` further down replaces the
    // array in the caller's variable.
    SAFEARRAY*& array = *buffer.pparray;
    const auto count = static_cast<std::size_t>(p->rgvarg[p->cArgs - 2].lVal);
    std::uint8_t* bytes = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&bytes));
    request.assign(bytes, bytes + count);
    // Ten bytes are overwritten and the rest left alone, which lets the test see whether unwritten
    // bytes survive.
    if (leave == Leave::InPlace) std::fill_n(bytes, 10, std::uint8_t{0xA5});
    // The access has to end before SafeArrayDestroy, which refuses an array that is still locked.
    SafeArrayUnaccessData(array);
    if (leave != Leave::InPlace) {
      SafeArrayDestroy(array);
      // Cleared at once so that the pointer never refers to the destroyed array; with
      // Leave::Nothing this null is what the caller gets.
      array = nullptr;
      if (leave != Leave::Nothing) {
        SAFEARRAYBOUND bound{leave == Leave::Shorter ? 4U : 128U, 0};
        array = SafeArrayCreate(VT_UI1, 1, &bound);
        SafeArrayAccessData(array, reinterpret_cast<void**>(&bytes));
        std::fill_n(bytes, bound.cElements, std::uint8_t{0x5A});
        SafeArrayUnaccessData(array);
      }
    }
    result->vt = VT_I4;
    result->lVal = 10;
    return S_OK;
  }
};

TEST_F(Com, TheExchangeBufferComesBackAsTheParentLeftItAndEveryRequestGoesOutWhole) {
  BufferParent device;
  const ObjectRef parent = std::make_shared<RemoteObject>(&device);
  const struct {
    BufferParent::Leave leave;
    std::size_t size;  // of the buffer that comes back
    std::uint8_t fill;
  } rows[] = {
      {BufferParent::Leave::InPlace, 128, 0xA5}, {BufferParent::Leave::Shorter, 4, 0x5A},
      {BufferParent::Leave::InPlace, 128, 0xA5}, {BufferParent::Leave::SameLength, 128, 0x5A},
      {BufferParent::Leave::Nothing, 0, 0},      {BufferParent::Leave::InPlace, 128, 0xA5},
      {BufferParent::Leave::InPlace, 128, 0xA5}};
  // Runs on through all rows: the first request is 1 to 8, the second 9 to 16, the seventh 49 to
  // 56. No two requests are alike, so a stale one cannot pass.
  std::uint8_t mark = 0;
  for (const auto& row : rows) {
    device.leave = row.leave;
    // A new request every time: a buffer kept from the last call must carry
    // this one's bytes, not the last reply's.
    Value buffer{ByteArray(128, 0)};
    auto& bytes = *buffer.get<ByteArray>();
    for (std::size_t k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(++mark);
    // Copied before the call, since an answer in place overwrites the request in the buffer.
    const ByteArray sent(bytes.begin(), bytes.begin() + 8);
    // Used only for comparing addresses after an answer in place; in the other rows the old bytes
    // may be gone.
    const std::uint8_t* before = bytes.data();
    // The result is 10 in every row, even where the buffer came back short or not at all, so the
    // result says nothing about the buffer.
    EXPECT_EQ(host::ComOutInDat(parent, buffer, 8), 10);
    EXPECT_EQ(device.request, sent);
    const auto* back = buffer.get<ByteArray>();
    if (row.size == 0) {
      // A missing array comes back as an empty Value, not as a byte array of length 0.
      EXPECT_TRUE(buffer.empty()) << "the parent left no array";
      continue;
    }
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->size(), row.size);
    EXPECT_EQ((*back)[0], row.fill);
    // The last of the 128 bytes lies beyond the ten written in place and is still 0; a replaced
    // array was filled to its end.
    EXPECT_EQ((*back)[row.size - 1], row.leave == BufferParent::Leave::InPlace ? 0 : row.fill);
    if (row.leave == BufferParent::Leave::InPlace) {
      EXPECT_EQ(back->data(), before) << "an answer in place fills the caller's own bytes";
      // Byte 8 is past the 8 request bytes but within the ten of the answer, so the reply is not
      // cut to the length of the request.
      EXPECT_EQ((*back)[8], 0xA5);
      EXPECT_EQ((*back)[10], 0) << "only what the parent wrote changes";
    }
  }
}

TEST_F(Com, ChannelArraysAreChangedWhereTheyAreAndFailuresCarryTheirText) {
  Raw dev(L"QZ34M.DevObj");
  ASSERT_NE(dev.d, nullptr);
  // Names are found whatever their case. The ids are compared as fixed numbers because a host may
  // have stored them.
  EXPECT_EQ(dev.id(L"devnumber"), 0x40030000);
  EXPECT_EQ(dev.id(L"设置回路"), 0x68030001);

  // Arrays in VARIANTs passed by reference, as a script passes its variables.
  auto makeArray = [](ULONG n) {
    SAFEARRAYBOUND bound{n, 0};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
    return v;
  };
  VARIANT types = makeArray(66);
  VARIANT texts = makeArray(66);
  // Kept to tell filling from replacing: the elements may change, but the host's pointer must stay
  // the same.
  SAFEARRAY* const original = texts.parray;
  VARIANTARG args[2];
  // Last to first again: args[1] is the first parameter, the types, and args[0] the second, the
  // texts.
  args[1].vt = VT_BYREF | VT_VARIANT;
  args[1].pvarVal = &types;
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = &texts;
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(
      dev.invoke(dev.id(L"GetChlType"), DISPATCH_METHOD, {args[0], args[1]}, &result, nullptr),
      S_OK);
  EXPECT_EQ(texts.parray, original) << "the host's array was replaced, not filled";
  VARIANT* items = nullptr;
  SafeArrayAccessData(texts.parray, reinterpret_cast<void**>(&items));
  EXPECT_EQ(Utf8(items[0].bstrVal), "通讯状态");
  SafeArrayUnaccessData(texts.parray);
  VariantClear(&types);
  VariantClear(&texts);

  // Too short: the failure reaches the caller with its description.
  VARIANT shortTypes = makeArray(10);
  VARIANT shortTexts = makeArray(10);
  args[1].pvarVal = &shortTypes;
  args[0].pvarVal = &shortTexts;
  EXCEPINFO info{};
  EXPECT_EQ(dev.invoke(dev.id(L"GetChlType"), DISPATCH_METHOD, {args[0], args[1]}, &result, &info),
            DISP_E_EXCEPTION);
  // Invoke itself reports only that an exception occurred; the actual cause, a bad index, is in
  // `scode`.
  EXPECT_EQ(info.scode, DISP_E_BADINDEX);
  EXPECT_NE(info.bstrDescription, nullptr);
  // The strings in EXCEPINFO belong to the caller once Invoke has returned.
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  VariantClear(&shortTypes);
  VariantClear(&shortTexts);

  VARIANTARG tooBig;
  tooBig.vt = VT_I4;
  // The property holds 16 bits, up to 32767, so 40000 must be reported as an overflow and not wrap
  // round.
  tooBig.lVal = 40000;
  // The strings of the previous failure have been freed; clearing the structure keeps their old
  // pointers from being freed again.
  info = EXCEPINFO{};
  EXPECT_EQ(dev.invoke(dev.id(L"设置回路"), DISPATCH_PROPERTYPUT, {tooBig}, nullptr, &info),
            DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, DISP_E_OVERFLOW);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
}

TEST_F(Com, AHostArrayResizedUnderItsViewIsReachedOnlyWithinItsBoundsAsTheyAreNow) {
  SAFEARRAYBOUND bound{66, 0};
  VARIANT dat;
  VariantInit(&dat);
  dat.vt = VT_ARRAY | VT_VARIANT;
  dat.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  const Value view = FromVariant(dat);  // refers to the host's array in place
  ValueArray& channels = ArrayOf(view);
  channels.store(10, Value(std::string("通讯状态")));
  channels.store(10, Value(1.5));  // the text it replaces is freed
  EXPECT_EQ(channels.load(10), Value(1.5));

  // Shrunk (a host may resize its array during a call): beyond the new end
  // nothing is read or written, whatever size the view was made with.
  bound = {4, 0};
  // Redimensioning keeps the first four elements and frees the others, so index 10, just used, no
  // longer exists.
  ASSERT_EQ(SafeArrayRedim(dat.parray, &bound), S_OK);
  EXPECT_THROW(channels.store(10, Value(2.5)), HostError);
  EXPECT_THROW((void)channels.load(10), HostError);
  channels.store(3, Value(std::string("末")));
  EXPECT_EQ(channels.load(3), Value(std::string("末")));

  // Moved to start at 2: index 2 is the first element, index 1 is gone.
  bound = {4, 2};
  // Four elements starting at 2 have the indices 2 to 5. The contents stay where they are in
  // memory: the text stored at index 3 is still the fourth element, but its index is now 5.
  ASSERT_EQ(SafeArrayRedim(dat.parray, &bound), S_OK);
  EXPECT_THROW(channels.store(1, Value(3.5)), HostError);
  channels.store(2, Value(std::int32_t{7}));
  VARIANT* items = nullptr;
  // This gives the memory from the first element on, whatever the lower bound: items[0] is index 2
  // and items[3] is index 5.
  SafeArrayAccessData(dat.parray, reinterpret_cast<void**>(&items));
  EXPECT_EQ(items[0].vt, VT_I4);
  EXPECT_EQ(items[0].lVal, 7);
  EXPECT_EQ(Utf8(items[3].bstrVal), "末");
  SafeArrayUnaccessData(dat.parray);
  VariantClear(&dat);
}

TEST_F(Com, TheDualInterfaceAnswersThroughItsOwnSlots) {
  Raw dev(L"QZ34M.DevObj");
  ASSERT_NE(dev.d, nullptr);
  IDispatch* dual = nullptr;
  const GUID g = ToGuid(kQz34mIdentity.iface);
  ASSERT_EQ(dev.d->QueryInterface(g, reinterpret_cast<void**>(&dual)), S_OK);
  // Slot of DevChannel's get: after IDispatch's seven, DevNumber's get and
  // put, the nine methods, DevType and DevStyle.
  const std::size_t slot = 20;
  using GetLong = HRESULT(STDMETHODCALLTYPE*)(IDispatch*, LONG*);
  // A COM object begins with the pointer to its table of functions. Before the wanted entry come 7
  // + 2 + 9 + 2 = 20 others, so counted from 0 it is number 20; a member inserted ahead of it
  // would shift it.
  auto getChannel = reinterpret_cast<GetLong>((*reinterpret_cast<void***>(dual))[slot]);
  LONG channels = 0;
  EXPECT_EQ(getChannel(dual, &channels), S_OK);
  EXPECT_EQ(channels, 66);
  dual->Release();
  ISupportErrorInfo* support = nullptr;
  EXPECT_EQ(dev.d->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
  if (support != nullptr) {
    // A client calling through the table gets only an HRESULT, and this answer tells it that error
    // information is available for that interface.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(g), S_OK);
    support->Release();
  }
}

// A host object of a script engine that takes no argument by reference: it
// refuses every call that passes one, and counts every call it is made.
// Asked by value for a name it answers "found" (0) and can hand back
// nothing; a store by value it keeps; an exchange it refuses after sending.
class RefusingHostObject final : public stubs::StubDispatch {
 public:
  int calls = 0;
  int sends = 0;                     // exchanges that reached the line
  std::vector<std::wstring> stored;  // names stored by SetValueFromName
  std::wstring lastName;

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID,
                                          DISPID* ids) override {
    lastName = names[0];
    const std::wstring n = names[0];
    // Everything other than the lookup and the store gets id 3 and is treated as an exchange.
    ids[0] = n == L"GetValueFromName" ? 1 : n == L"SetValueFromName" ? 2 : 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    // Counted before anything is refused, so refused calls show in the total as well.
    ++calls;
    if (id == 3) {
      ++sends;  // a port that sends and then refuses what it was handed
      return DISP_E_TYPEMISMATCH;
    }
    for (UINT i = 0; i < p->cArgs; ++i) {
      if ((p->rgvarg[i].vt & VT_BYREF) != 0) return DISP_E_TYPEMISMATCH;
    }
    // The two arguments are stored last to first, so the name, the first one, is at index 1.
    if (id == 2) stored.emplace_back(p->rgvarg[1].bstrVal);
    result->vt = VT_I4;
    result->lVal = 0;
    return S_OK;
  }
};

TEST_F(Com, AHostCallThatIsRefusedIsMadeOnceAndWhatDidNotComeBackIsNeverAValue) {
  // Through the shell's outgoing calls: nothing refused is made twice.
  RefusingHostObject port;
  const ObjectRef parent = std::make_shared<RemoteObject>(&port);
  Value buffer{ByteArray(128, 0)};
  EXPECT_THROW(host::ComOutInDat(parent, buffer, 8), HostError);
  EXPECT_THROW(host::ComOutInDatModem(parent, buffer, 8, "123"), HostError);
  // Two exchanges were asked for, one serial and one by modem. Repeating a refused one would send
  // the request to the instrument twice.
  EXPECT_EQ(port.sends, 2) << "one attempt per exchange";
  EXPECT_EQ(buffer.get<ByteArray>()->size(), 128U) << "the caller keeps its buffer";

  RefusingHostObject data;
  const Value datObj(ObjectRef(std::make_shared<RemoteObject>(&data)));
  std::string name = "SETP";
  Value value(std::int32_t{7});
  EXPECT_THROW(host::GetValueFromName(datObj, name, value), HostError);
  EXPECT_EQ(data.calls, 1) << "a lookup whose value cannot come back is not asked by value";
  // A store needs nothing back and may be repeated: the one call that is
  // made again, by value.
  host::SetValueFromName(datObj, name, value);
  // One call for the lookup, one for the store refused by reference and one for the store repeated
  // by value.
  EXPECT_EQ(data.calls, 3);
  EXPECT_EQ(data.stored, std::vector<std::wstring>{L"SETP"});

  // Through the component: a WRITE whose operand cannot be looked up sends nothing.
  Late host = Late::Create(L"QzSim.Host");
  host("Setup",
       {Value("serial"), Value(std::int32_t{1}), Value(std::int32_t{1}), Value(std::int32_t{3})});
  Late dev = Late::Create(L"QZ34M.DevObj");
  dev("InitNewDev", {host.get("SavObj")});
  ASSERT_EQ(dev("InitDevRun", {host.get("SavObj"), host.get("DatObj")}), Value(std::int32_t{0}));
  host("ClearFrames");
  RefusingHostObject script;
  const Value scriptDat(ObjectRef(std::make_shared<RemoteObject>(&script)));
  // SETP is a name, so its value must be looked up before a frame can be built. The lookup fails,
  // and the command returns -1 instead of writing a made-up value.
  EXPECT_EQ(dev("RunDevCommand", {scriptDat, Value("WRITE(101,SETP)")}), Value(std::int32_t{-1}));
  EXPECT_EQ(I(host.get("FrameCount")), 0) << "nothing written to the instrument";
  EXPECT_EQ(script.calls, 1);
}

TEST_F(Com, ARunTimeMemberTakesAnArgumentItCannotConvertWithoutFailing) {
  Late host = Late::Create(L"QzSim.Host");
  host("Setup",
       {Value("serial"), Value(std::int32_t{1}), Value(std::int32_t{1}), Value(std::int32_t{3})});
  Late dev = Late::Create(L"QZ34M.DevObj");
  dev("InitNewDev", {host.get("SavObj")});
  ASSERT_EQ(dev("InitDevRun", {host.get("SavObj"), host.get("DatObj")}), Value(std::int32_t{0}));
  host("ClearFrames");

  // Two dimensions of two elements each; the conversion cannot turn such an array into a list of
  // channels.
  SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
  VARIANT datF;
  VariantInit(&datF);
  datF.vt = VT_ARRAY | VT_VARIANT;
  datF.parray = SafeArrayCreate(VT_VARIANT, 2, square);
  SAFEARRAYBOUND line{66, 0};
  VARIANT dat;
  VariantInit(&dat);
  dat.vt = VT_ARRAY | VT_VARIANT;
  dat.parray = SafeArrayCreate(VT_VARIANT, 1, &line);
  VARIANTARG args[3];  // last to first: Msg, Dat, DatF
  VariantInit(&args[0]);
  args[1].vt = VT_BYREF | VT_VARIANT;
  args[1].pvarVal = &dat;
  args[2].vt = VT_BYREF | VT_VARIANT;
  args[2].pvarVal = &datF;
  // Wraps the very object the late-bound calls have already started, with a reference of its own,
  // so the raw call meets a device that is ready to run.
  Raw raw(dev.object->target());
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO info{};
  EXPECT_EQ(raw.invoke(raw.id(L"CollectDevDat"), DISPATCH_METHOD, {args[0], args[1], args[2]},
                       &result, &info),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 0);
  // The result 0 alone could also come from an ordinary cycle; the frame count shows that the
  // member never reached the port.
  EXPECT_EQ(I(host.get("FrameCount")), 0) << "nothing polled";
  // On success these are normally null, which SysFreeString accepts.
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  VariantClear(&datF);
  VariantClear(&dat);

  // A configuration member still fails to the host on the same array.
  VARIANT square2;
  VariantInit(&square2);
  square2.vt = VT_ARRAY | VT_VARIANT;
  square2.parray = SafeArrayCreate(VT_VARIANT, 2, square);
  VARIANTARG typesArg;
  typesArg.vt = VT_BYREF | VT_VARIANT;
  typesArg.pvarVal = &square2;
  info = EXCEPINFO{};
  EXPECT_EQ(
      raw.invoke(raw.id(L"GetChlType"), DISPATCH_METHOD, {typesArg, typesArg}, &result, &info),
      DISP_E_EXCEPTION);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  VariantClear(&square2);
}

TEST_F(Com, ManyObjectsCreatedAndReleasedLeaveTheModuleFreeToUnload) {
  for (const ComponentIdentity* c : AllComponents()) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(Wide(c->progId).c_str(), &clsid), S_OK) << c->progId;
    // Every creation must be balanced by its release in the DLL's own count. A single object left
    // over out of 10,000 would make the final check fail.
    for (int i = 0; i < 10000; ++i) {
      IDispatch* d = nullptr;
      ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                 reinterpret_cast<void**>(&d)),
                S_OK);
      d->Release();
    }
  }
  for (const ComponentIdentity* c : AllComponents()) {
    // Looks up the DLL without loading it or adding a reference, so the check does not itself
    // influence whether the module can be unloaded.
    HMODULE module = GetModuleHandleW(Wide(std::string(c->fileStem) + ".dll").c_str());
    ASSERT_NE(module, nullptr) << c->fileStem << ".dll not loaded";
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    auto canUnload = reinterpret_cast<CanUnload>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    // S_OK means that no object or lock keeps the module in use; S_FALSE would mean that something
    // is still counted.
    EXPECT_EQ(canUnload(), S_OK);
  }
}

}  // namespace
}  // namespace qz::com
