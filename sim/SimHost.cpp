#include "sim/SimHost.h"

#include <algorithm>

namespace qz::sim {

namespace {

bool InSet(const std::set<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return NamesEqual(n, name); });
}

void ExpectArgs(std::span<Value> args, std::size_t n, std::string_view member) {
  if (args.size() != n) {
    throw HostError(ErrorKind::BadArgCount, "wrong number of arguments for " + std::string(member));
  }
}

Value ParentOf(const ObjectRef& parent, bool fails) {
  if (fails) throw HostError(ErrorKind::HostRaised, "no parent device configured");
  return Value(parent);
}

}  // namespace

// ---- SimObject ----

Value SimObject::invoke(std::string_view name, CallKind kind, std::span<Value> args) {
  if (record) calls.push_back({std::string(name), kind, {args.begin(), args.end()}});
  if (InSet(missingMembers, name)) NoSuchMember(name);
  if (InSet(raisingMembers, name)) {
    throw HostError(ErrorKind::HostRaised, "host error in " + std::string(name));
  }
  return handle(name, kind, args);
}

void SimObject::NoSuchMember(std::string_view name) {
  throw HostError(ErrorKind::MemberMissing, "object does not support " + std::string(name));
}

std::size_t SimObject::countCalls(std::string_view member) const {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(),
                    [&](const CallRecord& c) { return NamesEqual(c.member, member); }));
}

const CallRecord* SimObject::lastCall(std::string_view member) const {
  const auto it = std::find_if(calls.rbegin(), calls.rend(),
                               [&](const CallRecord& c) { return NamesEqual(c.member, member); });
  return it == calls.rend() ? nullptr : &*it;
}

// ---- SavObj ----

Value SimSavObj::handle(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  if (NamesEqual(name, "ParentDev")) {
    ExpectArgs(args, 0, name);
    return ParentOf(parent, parentFails);
  }
  if (NamesEqual(name, "SetStartPos")) {
    ExpectArgs(args, 1, name);
    position = static_cast<std::size_t>(std::max(0, ToInt32(args[0])));
    return {};
  }
  if (NamesEqual(name, "GetDat")) {
    ExpectArgs(args, 1, name);
    if (position >= items.size()) {
      throw HostError(ErrorKind::HostRaised, "GetDat: no more stored items");
    }
    // The item is consumed whether or not it fits the variable: the record
    // is read in stored order.
    const StoredItem& item = items[position++];
    Value& var = args[0];
    if (const auto* i = std::get_if<std::int32_t>(&item);
        i != nullptr && var.kind() == ValueKind::Int32) {
      var = *i;
      return {};
    }
    if (const auto* s = std::get_if<std::string>(&item);
        s != nullptr && var.kind() == ValueKind::Text) {
      var = *s;
      return {};
    }
    if (const auto* a = std::get_if<Int32Array>(&item); a != nullptr) {
      if (auto* target = var.get<Int32Array>()) {
        std::copy_n(a->begin(), std::min(a->size(), target->size()), target->begin());
        return {};
      }
    }
    throw HostError(ErrorKind::TypeMismatch, "GetDat: stored item has another type");
  }
  NoSuchMember(name);
}

// ---- DatObj ----

std::string SimDatObj::Key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

void SimDatObj::define(const std::string& name, Value initial) {
  objects_[Key(name)] = std::move(initial);
}

bool SimDatObj::has(const std::string& name) const {
  return objects_.count(Key(name)) != 0;
}

Value SimDatObj::valueOf(const std::string& name) const {
  auto it = objects_.find(Key(name));
  return it == objects_.end() ? Value() : it->second;
}

Value SimDatObj::handle(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  if (NamesEqual(name, "ParentDev")) {
    ExpectArgs(args, 0, name);
    return ParentOf(parent, parentFails);
  }
  if (NamesEqual(name, "GetValueFromName")) {
    ExpectArgs(args, 2, name);
    if (raiseOnLookup) throw HostError(ErrorKind::HostRaised, "data object lookup failed");
    auto it = objects_.find(Key(ToText(args[0])));
    if (it == objects_.end()) return Value(std::int32_t{-1});
    args[1] = it->second;
    return Value(std::int32_t{0});
  }
  if (NamesEqual(name, "SetValueFromName")) {
    ExpectArgs(args, 2, name);
    if (raiseOnStore) throw HostError(ErrorKind::HostRaised, "data object store failed");
    const std::string key = Key(ToText(args[0]));
    auto it = objects_.find(key);
    if (it == objects_.end()) {
      if (!createOnStore) return Value(std::int32_t{-1});
      it = objects_.emplace(key, Value()).first;
    }
    it->second = args[1];
    return Value(std::int32_t{0});
  }
  NoSuchMember(name);
}

// ---- parent device ----

Value SimParent::handle(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  const bool serial = line_ == Line::Serial;
  if ((serial && NamesEqual(name, "ComOutInDat")) ||
      (!serial && NamesEqual(name, "ComOutInDatModem"))) {
    ExpectArgs(args, serial ? 6 : 7, name);
    return exchange(args);
  }
  if (NamesEqual(name, "RegistChild")) {
    ExpectArgs(args, 2, name);
    return Value(std::int32_t{0});
  }
  if (NamesEqual(name, "ListenPhone")) {
    ExpectArgs(args, 0, name);
    return Value(std::int32_t{0});
  }
  if (NamesEqual(name, "InitDevRun")) {
    ExpectArgs(args, 2, name);
    return Value(std::int32_t{0});
  }
  NoSuchMember(name);
}

Value SimParent::exchange(std::span<Value> args) {
  ++exchanges;
  ExchangeFault now = fault;
  if (!upcoming.empty()) {
    now = upcoming.front();
    upcoming.pop_front();
  }
  if (now == ExchangeFault::MemberMissing) NoSuchMember("exchange");
  if (now == ExchangeFault::Raise) throw HostError(ErrorKind::HostRaised, "port error");

  auto* buffer = args[0].get<ByteArray>();
  if (buffer == nullptr) throw HostError(ErrorKind::TypeMismatch, "exchange buffer is not bytes");
  const auto n = static_cast<std::size_t>(
      std::clamp(ToInt32(args[1]), 0, static_cast<std::int32_t>(buffer->size())));
  std::vector<std::uint8_t> request(buffer->begin(),
                                    buffer->begin() + static_cast<std::ptrdiff_t>(n));
  // Kept for the tests that read them back; a parent that records nothing
  // (a long run) keeps none.
  if (record) requests.push_back(request);

  if (line_ == Line::Modem && requiredPhone && ToText(args[6]) != *requiredPhone) {
    return Value(std::int32_t{0});  // no carrier
  }
  const auto reply = instrument_->serve(request);
  if (!reply || buffer->size() < reply->size()) return Value(std::int32_t{0});  // timeout
  std::copy(reply->begin(), reply->end(), buffer->begin());

  switch (now) {
    case ExchangeFault::Result9:
      return Value(std::int32_t{9});
    case ExchangeFault::Result11:
      return Value(std::int32_t{11});
    case ExchangeFault::WrongChecksum:
      (*buffer)[8] = static_cast<std::uint8_t>((*buffer)[8] + 1);
      break;
    case ExchangeFault::ShortBuffer:
      args[0] = ByteArray(reply->begin(), reply->begin() + 5);
      break;
    default:
      break;
  }
  return Value(std::int32_t{10});
}

// ---- fixture ----

SimHost::~SimHost() {
  for (SimObject* o : {static_cast<SimObject*>(parent.get()), static_cast<SimObject*>(sav.get()),
                       static_cast<SimObject*>(dat.get())}) {
    if (o != nullptr) o->calls.clear();
  }
  if (sav) sav->parent = nullptr;
  if (dat) dat->parent = nullptr;
}

SimHost SimHost::Make(Line line, InstrumentConfig config) {
  SimHost h;
  h.instrument = std::make_shared<Instrument>(config);
  h.parent = std::make_shared<SimParent>(line, h.instrument);
  h.sav = std::make_shared<SimSavObj>();
  h.dat = std::make_shared<SimDatObj>();
  h.sav->parent = h.parent;
  h.savObj = Value(ObjectRef(h.sav));
  h.datObj = Value(ObjectRef(h.dat));
  return h;
}

}  // namespace qz::sim
