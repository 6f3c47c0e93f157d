// QzSampleLine.dll: the parent device of the sample host scripts
// ("QzSample.Line"), the one host object a script cannot write itself. The
// host runtime's parent device owns the COM port or the modem and carries
// the drivers' frames; a script has no port of its own and cannot fill the
// byte array of an exchange, so the samples open one of these on their port
// and hand it to the component as the ParentDev of their SavObj. It is the
// bench host's serial or modem parent device over a Windows COM port.
//
// Members, by name:
//   OpenSerial(port, baud, parity) / OpenModem(port, baud, parity): 0 when
//     the port is open, -1 otherwise (LastError says why);
//   ComOutInDat / ComOutInDatModem, RegistChild, ListenPhone, InitDevRun:
//     what the components call on their parent device, as the host answers;
//   Connected: a call is up on the modem line;
//   HangUp: ends the call (guard time, +++, ATH); Close: lets the port go;
//   Settings(LastChannel, ChildNumber, SetupLong1, SetupLong2, SetupText,
//     ChildText): stored settings for the setup tool, as the host keeps
//     them (below), whose parent device is this line's.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/HostError.h"
#include "host/com/TestServer.h"
#include "host/lines/Parents.h"

namespace qz::com::test {

namespace {

// A setup tool's stored settings as the host keeps them: ParentDev, and the
// setup record read item by item (SetStartPos, then GetDat per item). The
// setup tool reads numbers through typed references (a Long, a String), and
// a script's own class cannot hand a value back through one under every
// script engine; this object can. Items are handed in the type of the
// variable the tool passes; the tables (the last two items) keep what the
// tool had.
class SampleSettings final : public Dispatch {
 public:
  SampleSettings(ObjectRef parent, std::vector<Value> items)
      : parent_(std::move(parent)), items_(std::move(items)) {}

  Value invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) override {
    if (NamesEqual(name, "ParentDev")) return Value(parent_);
    if (NamesEqual(name, "SetStartPos")) {
      position_ = args.empty() ? 0 : ToInt32(args[0]);
      return Value(std::int32_t{0});
    }
    if (NamesEqual(name, "GetDat")) {
      if (args.size() != 1) throw HostError(ErrorKind::BadArgCount, "GetDat takes one variable");
      if (position_ >= 0 && static_cast<std::size_t>(position_) < items_.size()) {
        const Value& item = items_[static_cast<std::size_t>(position_)];
        if (args[0].get<std::string>() != nullptr) {
          args[0] = Value(ToText(item));
        } else if (args[0].get<std::int32_t>() != nullptr) {
          args[0] = Value(ToInt32(item));
        }
      }
      ++position_;
      return Value(std::int32_t{0});
    }
    throw HostError(ErrorKind::MemberMissing, "object does not support " + std::string(name));
  }

 private:
  ObjectRef parent_;
  std::vector<Value> items_;
  std::int32_t position_ = 0;
};

class SampleLine final : public Dispatch {
 public:
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override {
    if (NamesEqual(name, "OpenSerial") || NamesEqual(name, "OpenModem")) {
      return open(NamesEqual(name, "OpenModem"), args);
    }
    if (NamesEqual(name, "LastError")) return Value(error_);
    if (NamesEqual(name, "Settings")) {
      if (args.size() != 6) {
        throw HostError(ErrorKind::BadArgCount,
                        "takes LastChannel, ChildNumber, SetupLong1, SetupLong2, SetupText and "
                        "ChildText");
      }
      if (!parent_) {
        throw HostError(ErrorKind::HostRaised,
                        "the line is not open: OpenSerial or OpenModem first");
      }
      return Value(ObjectRef(
          std::make_shared<SampleSettings>(parent_, std::vector<Value>(args.begin(), args.end()))));
    }
    if (NamesEqual(name, "Connected")) return Value(modem_ != nullptr && modem_->connected());
    if (NamesEqual(name, "HangUp")) {
      if (modem_ != nullptr) modem_->hangUp();
      return Value(std::int32_t{0});
    }
    if (NamesEqual(name, "Close")) {
      serial_.reset();
      modem_ = nullptr;
      parent_.reset();
      return Value(std::int32_t{0});
    }
    // Everything else is the parent device's own: the exchange and the
    // setup tool's calls. Without an open port an exchange gets no reply.
    if (!parent_) {
      if (NamesEqual(name, "ComOutInDat") || NamesEqual(name, "ComOutInDatModem")) {
        return Value(std::int32_t{0});
      }
      throw HostError(ErrorKind::HostRaised, "the line is not open: OpenSerial or OpenModem first");
    }
    return parent_->invoke(name, kind, args);
  }

 private:
  Value open(bool modem, std::span<Value> args) {
    if (args.size() != 3) {
      throw HostError(ErrorKind::BadArgCount, "takes the port, the speed and the parity");
    }
    lines::LineSettings settings;
    const std::string port = ToText(args[0]);
    settings.baud = ToInt32(args[1]);
    const std::string parity = ToText(args[2]);
    settings.parity = parity.empty() ? 'N' : static_cast<char>(parity[0] & ~0x20);
    serial_.reset();
    modem_ = nullptr;
    parent_.reset();
    error_.clear();
    try {
      if (modem) {
        auto parent = std::make_shared<lines::ModemParent>(port, settings);
        modem_ = parent.get();
        parent_ = parent;
      } else {
        auto parent = std::make_shared<lines::SerialParent>(port, settings);
        serial_ = parent;
        parent_ = parent;
      }
    } catch (const std::exception& e) {
      error_ = e.what();
      modem_ = nullptr;
      return Value(std::int32_t{-1});
    }
    return Value(std::int32_t{0});
  }

  ObjectRef parent_;
  std::shared_ptr<lines::SerialParent> serial_;
  lines::ModemParent* modem_ = nullptr;  // the parent_ it is, when a modem
  std::string error_;
};

HRESULT CreateSampleLine(REFIID riid, void** ppv) {
  return Guarded([&] { return CreateExposed(std::make_shared<SampleLine>(), riid, ppv); });
}

const TestClass kClasses[] = {
    {Guid::Parse("5C0E7A1B-93D4-4F6A-B2E8-1D7C4A9F3E62"), L"QzSample.Line", &CreateSampleLine},
};

}  // namespace

std::span<const TestClass> TestClasses() {
  return kClasses;
}

}  // namespace qz::com::test
