#include "frame/HostObjects.h"

#include <array>
#include <utility>

namespace qz::host {

namespace {

// Which arguments go by value: the start position, and the exchange's byte
// count and constants (arguments 1 to 5). Everything else is a reference the
// host may change.
constexpr std::uint32_t kFirstByValue = 0b1;
constexpr std::uint32_t kCountAndConstants = 0b111110;

ObjectRef ReadParentDev(const Value& holder) {
  std::span<Value> none;
  // A result that is not an object (or Nothing) cannot be held as the parent:
  // ToObject raises, and the read counts as failed.
  return ToObject(Call(holder, "ParentDev", none, CallKind::PropertyGet));
}

}  // namespace

bool LookupParent(const Value& savObj, const Value& datObj, ObjectRef& parent) noexcept {
  try {
    parent = ReadParentDev(savObj);
    return true;
  } catch (...) {
  }
  try {
    parent = ReadParentDev(datObj);
    return true;
  } catch (...) {
  }
  return false;
}

bool LookupParent(const Value& savObj, const Value& datObj, ObjectRef& parent,
                  const TraceTarget& trace) noexcept {
  if (LookupParent(savObj, datObj, parent)) return true;
  ReportStep(trace, "look up the parent device", "ParentDev failed on SavObj and DatObj");
  return false;
}

void SetStartPos(const Value& savObj) {
  std::array<Value, 1> args{Value(std::int16_t{0})};
  Call(savObj, "SetStartPos", args, CallKind::Method, kFirstByValue);
}

void GetDat(const Value& savObj, std::int32_t& var) {
  std::array<Value, 1> args{Value(var)};
  Call(savObj, "GetDat", args);
  var = ToInt32(args[0]);
}

void GetDat(const Value& savObj, std::string& var) {
  std::array<Value, 1> args{Value(var)};
  Call(savObj, "GetDat", args);
  var = ToText(args[0]);
}

void GetDat(const Value& savObj, Int32Array& var) {
  std::array<Value, 1> args{Value(var)};
  Call(savObj, "GetDat", args);
  const auto* got = args[0].get<Int32Array>();
  if (got == nullptr) throw HostError(ErrorKind::TypeMismatch, "GetDat returned no integer array");
  // The variable was sized by the caller; the stored item fills what fits.
  for (std::size_t i = 0; i < var.size() && i < got->size(); ++i) var[i] = (*got)[i];
}

std::int32_t GetValueFromName(const Value& datObj, std::string& name, Value& value) {
  std::array<Value, 2> args{Value(name), std::move(value)};
  const Value result = Call(datObj, "GetValueFromName", args);
  value = std::move(args[1]);
  if (const auto* text = args[0].get<std::string>()) name = *text;
  return ToInt32(result);
}

void SetValueFromName(const Value& datObj, std::string& name, Value& value) {
  std::array<Value, 2> args{Value(name), value};
  // Storing the same value under the same name twice leaves the data object
  // as storing it once, and nothing is needed back: a script object that
  // takes no references may be given the two by value.
  Call(datObj, "SetValueFromName", args, CallKind::Method, kMayRepeatByValue);
  if (const auto* text = args[0].get<std::string>()) name = *text;
  value = std::move(args[1]);
}

namespace {
// Hands the caller's buffer to the host without copying it: it moves into the
// argument list and back out, whatever the host did.
struct BufferArg {
  Value& caller;
  Value& slot;
  BufferArg(Value& c, Value& s) : caller(c), slot(s) { slot = std::move(caller); }
  ~BufferArg() { caller = std::move(slot); }
  BufferArg(const BufferArg&) = delete;
  BufferArg& operator=(const BufferArg&) = delete;
};
}  // namespace

std::int32_t ComOutInDat(const ObjectRef& parent, Value& buffer, std::int32_t count) {
  std::array<Value, 6> args{Value(),
                            Value(count),
                            Value(kExchangeMode),
                            Value(kReplyBytes),
                            Value(kExchangeFlags),
                            Value(kSerialTimeout)};
  const BufferArg keep(buffer, args[0]);
  return ToInt32(Call(parent, "ComOutInDat", args, CallKind::Method, kCountAndConstants));
}

std::int32_t ComOutInDatModem(const ObjectRef& parent, Value& buffer, std::int32_t count,
                              const std::string& phone) {
  std::array<Value, 7> args{Value(),
                            Value(count),
                            Value(kExchangeMode),
                            Value(kReplyBytes),
                            Value(kExchangeFlags),
                            Value(kModemTimeout),
                            Value(phone)};
  const BufferArg keep(buffer, args[0]);
  return ToInt32(Call(parent, "ComOutInDatModem", args, CallKind::Method, kCountAndConstants));
}

void RegistChild(const ObjectRef& parent, std::string& text, std::int32_t& number) {
  std::array<Value, 2> args{Value(text), Value(number)};
  Call(parent, "RegistChild", args);
  // By-reference arguments: take back what the parent left, where it still
  // has the variable's type.
  if (const auto* t = args[0].get<std::string>()) text = *t;
  try {
    number = ToInt32(args[1]);
  } catch (const HostError&) {
  }
}

void ListenPhone(const ObjectRef& parent) {
  std::span<Value> none;
  Call(parent, "ListenPhone", none);
}

void ParentInitDevRun(const ObjectRef& parent, Value& savObj, Value& datObj) {
  std::array<Value, 2> args{savObj, datObj};
  Call(parent, "InitDevRun", args);
  savObj = std::move(args[0]);
  datObj = std::move(args[1]);
}

}  // namespace qz::host
