// The simulated host runtime: stored settings (SavObj), data objects
// (DatObj) and parent devices for the serial and the modem line, each
// answering by member name like the real host, recording every call and
// able to fail on demand.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "frame/Dispatch.h"
#include "sim/Instrument.h"

namespace qz::sim {

struct CallRecord {
  std::string member;
  CallKind kind = CallKind::Method;
  std::vector<Value> args;  // as passed, before the callee changed them
};

// Base of the simulated host objects: call log and member-level faults.
class SimObject : public Dispatch {
 public:
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) final;

  std::vector<CallRecord> calls;
  bool record = true;
  std::set<std::string> missingMembers;  // answer "member not found"
  std::set<std::string> raisingMembers;  // raise a host error

  [[nodiscard]] std::size_t countCalls(std::string_view member) const;
  [[nodiscard]] const CallRecord* lastCall(std::string_view member) const;

 protected:
  // Raises MemberMissing for names the object does not have.
  virtual Value handle(std::string_view name, CallKind kind, std::span<Value> args) = 0;
  [[noreturn]] static void NoSuchMember(std::string_view name);
};

using StoredItem = std::variant<std::int32_t, std::string, Int32Array>;

// The device's stored settings: an ordered list of items read back with
// SetStartPos / GetDat, plus the parent device.
class SimSavObj final : public SimObject {
 public:
  std::vector<StoredItem> items;
  std::size_t position = 0;
  ObjectRef parent;
  bool parentFails = false;  // ParentDev raises

 protected:
  Value handle(std::string_view name, CallKind kind, std::span<Value> args) override;
};

// The host's named data objects. Names match without regard to case.
class SimDatObj final : public SimObject {
 public:
  void define(const std::string& name, Value initial = Value(0.0));
  [[nodiscard]] bool has(const std::string& name) const;
  [[nodiscard]] Value valueOf(const std::string& name) const;
  // How many data objects there are; forgets them all.
  [[nodiscard]] std::size_t size() const { return objects_.size(); }
  void clear() { objects_.clear(); }

  ObjectRef parent;
  bool parentFails = true;  // by default the parent is found on SavObj
  bool raiseOnLookup = false;
  bool raiseOnStore = false;
  bool createOnStore = false;  // a store to an unknown name makes the data object

 protected:
  Value handle(std::string_view name, CallKind kind, std::span<Value> args) override;

 private:
  static std::string Key(std::string_view name);
  std::map<std::string, Value> objects_;
};

// How the parent device spoils an exchange.
enum class ExchangeFault : std::uint8_t {
  None,
  MemberMissing,  // the exchange member does not exist
  Raise,          // the host raises an error
  Result9,        // a valid reply, but the host reports 9 bytes
  Result11,       // a valid reply, but the host reports 11 bytes
  WrongChecksum,  // reply with its checksum off by one, result 10
  ShortBuffer,    // the buffer replaced by a 5-byte array, result 10
};

enum class Line : std::uint8_t { Serial, Modem };

// A parent device owning a serial line (ComOutInDat) or a modem
// (ComOutInDatModem), with the instrument at the other end. Also answers
// RegistChild, ListenPhone and InitDevRun for the setup tool.
class SimParent final : public SimObject {
 public:
  SimParent(Line line, std::shared_ptr<Instrument> instrument)
      : line_(line), instrument_(std::move(instrument)) {}

  [[nodiscard]] Line line() const { return line_; }
  [[nodiscard]] Instrument& instrument() { return *instrument_; }

  ExchangeFault fault = ExchangeFault::None;  // every exchange
  std::deque<ExchangeFault> upcoming;         // the next exchanges, one each, before `fault`
  std::optional<std::string> requiredPhone;   // modem: another number gets no connection
  std::size_t exchanges = 0;

  // The request bytes of every exchange, in order, while `record` is set.
  std::vector<std::vector<std::uint8_t>> requests;

 protected:
  Value handle(std::string_view name, CallKind kind, std::span<Value> args) override;

 private:
  Value exchange(std::span<Value> args);

  Line line_;
  std::shared_ptr<Instrument> instrument_;
};

// A host with one instrument behind one parent device, in two lines of a test.
// Call logs may hold references to the other host objects (a parent records
// the SavObj it was handed), so the fixture breaks those cycles when it goes.
struct SimHost {
  SimHost() = default;
  SimHost(SimHost&&) = default;
  SimHost& operator=(SimHost&&) = default;
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;
  ~SimHost();

  std::shared_ptr<Instrument> instrument;
  std::shared_ptr<SimParent> parent;
  std::shared_ptr<SimSavObj> sav;
  std::shared_ptr<SimDatObj> dat;
  Value savObj;  // what a member receives as SavObj
  Value datObj;  // ... and as DatObj

  static SimHost Make(Line line, InstrumentConfig config = {});
};

}  // namespace qz::sim
