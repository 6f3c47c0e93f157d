#include "host/runner/DeviceRunner.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "link/Devbas.h"

namespace qz::runner {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Given both ends, std::equal returns false for names of different length. The casts matter
  // because tolower is undefined for negative char values, which UTF-8 bytes can be.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The host's channel array, noting in which cycle each entry was last stored.
class TrackingArray final : public ValueArray {
 public:
  // The cycle number is held by reference, so each store sees the runner's current one; the
  // runner's counter must outlive the array. An entry reads 0 until its first store.
  TrackingArray(std::size_t size, const std::int64_t& cycle)
      : items_(size), stored_(size, 0), cycle_(cycle) {}
  [[nodiscard]] std::size_t size() const override { return items_.size(); }
  [[nodiscard]] Value load(std::size_t index) const override {
    checkIndex(index);
    return items_[index];
  }
  void store(std::size_t index, Value value) override {
    checkIndex(index);
    items_[index] = std::move(value);
    stored_[index] = cycle_;
  }
  [[nodiscard]] const std::vector<Value>& items() const { return items_; }
  [[nodiscard]] const std::vector<std::int64_t>& stored() const { return stored_; }

 private:
  std::vector<Value> items_;
  std::vector<std::int64_t> stored_;
  const std::int64_t& cycle_;
};

// Notes what goes wrong while a command runs, and passes every event on
// to the trace asked for, if any.
class TroubleNotes final : public TraceSink {
 public:
  explicit TroubleNotes(TraceSink* next) : next_(next) {}

  void exchange(const ExchangeEvent& e) override {
    if (e.outcome != ExchangeOutcome::Ok) {
      // A host result of -1 without a reply, on the second try at address 1, gives "address 1: ",
      // the outcome's name, then " -1, no reply, try 2".
      std::string text = "address " + std::to_string(e.address) + ": ";
      text += OutcomeName(e.outcome);
      switch (e.outcome) {
        case ExchangeOutcome::HostResult:
          text += " " + std::to_string(e.hostResult) + (e.reply.empty() ? ", no reply" : "");
          break;
        case ExchangeOutcome::NoParent:
          if (!e.error.empty()) text += ": " + std::string(e.error);
          break;
        case ExchangeOutcome::BadReply:
          if (e.claimedAddress) {
            text += ", its checksum fits address " + std::to_string(*e.claimedAddress);
          }
          break;
        case ExchangeOutcome::Ok:
        case ExchangeOutcome::ShortBuffer:
          break;
      }
      if (e.tryNumber > 1) text += ", try " + std::to_string(e.tryNumber);
      notes_.push_back(std::move(text));
    }
    // Successful exchanges leave no note but are still passed on, so the trace asked for misses
    // nothing during a command.
    if (next_ != nullptr) next_->exchange(e);
  }
  void stepFailed(const StepEvent& e) override {
    notes_.push_back(std::string(e.step) + ": " + std::string(e.error));
    if (next_ != nullptr) next_->stepFailed(e);
  }
  void runStarted(std::int64_t timeMs, std::string_view device,
                  std::string_view settings) override {
    if (next_ != nullptr) next_->runStarted(timeMs, device, settings);
  }

  // Moves the notes out, so it is meant to be called once, after the command has returned.
  std::vector<std::string> take() { return std::move(notes_); }

 private:
  TraceSink* next_;
  std::vector<std::string> notes_;
};

}  // namespace

const char* KindName(DeviceKind kind) {
  return kinds::KindOf(kind).label.data();
}

std::shared_ptr<DevObj> MakeDevice(DeviceKind kind) {
  return kinds::KindOf(kind).make();
}

Value TapParent::invoke(std::string_view name, CallKind kind, std::span<Value> args) {
  return invokeWithModes(name, kind, args, 0);
}

Value TapParent::invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                                 std::uint32_t byValue) {
  if (!args.empty()) {
    // Noted before the call, because the line may leave its reply in the same buffer. Any call
    // whose first argument holds at least four bytes counts here, whatever its name, and with or
    // without a clock.
    if (const auto* bytes = args[0].get<ByteArray>(); bytes != nullptr && bytes->size() > 3) {
      lastCode_ = (*bytes)[3];
    }
  }
  // Only the two exchange methods, called with a byte buffer, are measured; everything else, and
  // every call while there is no clock, goes straight to the line.
  if (clock_ != nullptr && kind == CallKind::Method && !args.empty() &&
      args[0].get<ByteArray>() != nullptr &&
      (SameName(name, "ComOutInDat") || SameName(name, "ComOutInDatModem"))) {
    return exchange(name, kind, args, byValue);
  }
  return Call(line_, name, args, kind, byValue);
}

void TapParent::setTrace(TraceSink* sink, std::string label) {
  sink_ = sink;
  label_ = std::move(label);
}

Value TapParent::exchange(std::string_view name, CallKind kind, std::span<Value> args,
                          std::uint32_t byValue) {
  // The request: the count the device gives, as far as its buffer holds it.
  std::vector<std::uint8_t> request;
  {
    const ByteArray& buffer = *args[0].get<ByteArray>();
    std::size_t count = devbas::kRequestLength;
    if (args.size() > 1) {
      try {
        // A count of -1 copies nothing, and a count of 8 with a buffer of 6 bytes copies 6. A
        // count that does not convert leaves the default length in place. The copy is needed
        // because the call below may overwrite the buffer.
        count = static_cast<std::size_t>(std::clamp(ToInt32(args[1]), 0, 128));
      } catch (const std::exception&) {
      }
    }
    request.assign(buffer.begin(),
                   buffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, buffer.size())));
  }
  // A request equal to the last failed one is a further try. Two failures and a success with the
  // same bytes count as tries 1, 2 and 3; the success clears last_, so the next identical poll is
  // try 1 again. An empty request is never taken for a repeat.
  const int tryNumber = !last_.empty() && last_ == request ? lastTry_ + 1 : 1;
  const std::int64_t wallMs = clock_->wallMs();
  const std::int64_t startUs = clock_->monotonicUs();
  std::int32_t result = 0;
  std::string error;
  Value returned;
  std::exception_ptr failure;  // the line's, passed on to the device afterwards
  try {
    returned = Call(line_, name, args, kind, byValue);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    error = e.what();
  } catch (...) {
    failure = std::current_exception();
    error = "unknown failure";
  }
  const std::int64_t durationUs = clock_->monotonicUs() - startUs;
  // A result that is no number fails the device's conversion as it fails
  // this one: its exchange ends as no-parent, the value goes back as it is.
  bool noNumber = false;
  if (!failure) {
    try {
      result = ToInt32(returned);
    } catch (const std::exception& e) {
      noNumber = true;
      error = e.what();
    }
  }

  // Judged by the link's own rule, against the address the request is for.
  const std::int32_t address = devbas::FrameAddress(request);
  std::span<const std::uint8_t> left;
  // Fetched again after the call, as the line may have put another value in the argument; if that
  // is no byte array, the reply is judged as empty.
  if (const auto* bytes = args[0].get<ByteArray>(); bytes != nullptr) left = *bytes;
  const bool answered = !failure && !noNumber;
  if (!answered) result = 0;
  const devbas::Verdict verdict =
      devbas::JudgeExchange(answered ? std::optional(result) : std::nullopt, left, address);
  const ExchangeOutcome outcome = verdict.outcome;
  stats_.record(outcome, tryNumber > 1, startUs, durationUs);
  if (sink_ != nullptr) {
    ExchangeEvent e;
    e.timeMs = wallMs;
    e.device = label_;
    e.address = address;
    e.tryNumber = tryNumber;
    e.request = request;
    e.reply = verdict.reply;
    e.outcome = outcome;
    e.hostResult = result;
    e.claimedAddress = verdict.claimedAddress;
    e.error = error;
    e.durationUs = durationUs;
    sink_->exchange(e);
  }
  if (outcome == ExchangeOutcome::Ok) {
    last_.clear();
  } else {
    last_ = std::move(request);
    lastTry_ = tryNumber;
  }
  // Rethrown only now, so that a failed exchange is counted, traced and remembered for the try
  // count first, while the device still meets the line's own exception.
  if (failure) std::rethrow_exception(failure);
  return returned;
}

DeviceRunner::DeviceRunner(DeviceKind kind, ObjectRef line)
    : DeviceRunner(kind, std::move(line), nullptr) {}

// A null object means the linked-in driver. Members are initialised in the order of their
// declaration, and device_ has to come before object_: it tests object before that is moved away,
// and object_ may then refer to device_.
DeviceRunner::DeviceRunner(DeviceKind kind, ObjectRef line, ObjectRef object)
    : kind_(kind),
      device_(object ? nullptr : MakeDevice(kind)),
      object_(object ? std::move(object) : ObjectRef(device_)),
      parent_(std::make_shared<TapParent>(std::move(line))),
      sav_(std::make_shared<sim::SimSavObj>()),
      dat_(std::make_shared<sim::SimDatObj>()) {
  // The device finds its line through sav_, so putting the tap here is what makes its calls pass
  // through TapParent.
  sav_->parent = parent_;
  sav_->record = false;
  // A device object from elsewhere keeps its link to itself: the parent
  // device counts what it sees.
  if (!device_) parent_->watch();
  dat_->createOnStore = true;
  count_ = static_cast<std::size_t>(ToInt32(get("DevChannel")));
}

const LinkStats* DeviceRunner::exchangeStats() const {
  return device_ ? device_->exchangeStats() : parent_->stats();
}

void DeviceRunner::setTrace(TraceSink* sink, std::string label) {
  // Remembered as well as attached, because command() puts its own sink in place for a while and
  // then needs these two to restore the trace.
  trace_ = sink;
  traceLabel_ = std::move(label);
  attachTrace(trace_, traceLabel_);
}

void DeviceRunner::attachTrace(TraceSink* sink, const std::string& label) {
  if (device_) {
    device_->setTrace(sink, label);
  } else {
    parent_->setTrace(sink, label);
  }
}

Value DeviceRunner::call(std::string_view name, std::vector<Value> args) {
  // args is this call's own copy, so a plain value the device writes into it is lost. Results come
  // back through arrays the values refer to, as channels() and collect() rely on.
  return object_->invoke(name, CallKind::Method, args);
}

Value DeviceRunner::get(std::string_view name) {
  return object_->invoke(name, CallKind::PropertyGet, {});
}

void DeviceRunner::put(std::string_view name, Value value) {
  std::vector<Value> args{std::move(value)};
  object_->invoke(name, CallKind::PropertyPut, args);
}

std::string DeviceRunner::name() {
  return ToText(call("GetDevName"));
}

void DeviceRunner::configure(const DeviceConfig& config) {
  const Value sav{ObjectRef(sav_)};
  call("InitNewDev", {sav});
  const kinds::Kind& k = kinds::KindOf(kind_);
  if (!k.addressed) return;
  put("DevNumber", Value(config.address));
  put("Setpoint", Value(config.setpoint));
  put("InputRange", Value(config.inputRange));
  if (!k.loopsMember.empty()) put(k.loopsMember, Value(config.loops));
  loops_ = config.loops;
  if (!k.phoneMember.empty()) put(k.phoneMember, Value(config.phone));
}

std::vector<Channel> DeviceRunner::channels() {
  const std::size_t n = std::max<std::size_t>(count_, 1);
  Value types = MakeArray(n);
  Value names = MakeArray(n);
  call("GetChlType", {types, names});
  std::vector<Channel> out;
  for (std::size_t i = 0; i < count_; ++i) {
    Channel c;
    const Value t = ArrayOf(types).load(i);
    if (!t.empty()) c.type = ToInt16(t);
    c.name = ToText(ArrayOf(names).load(i));
    c.index = i;
    kinds::ChannelMeaning meaning = kinds::KindOf(kind_).meaning(i, loops_);
    c.quantity = meaning.quantity;
    c.writeOperand = std::move(meaning.writeOperand);
    out.push_back(std::move(c));
  }
  return out;
}

std::int32_t DeviceRunner::start() {
  parent_->newCall();
  const std::int32_t r =
      ToInt32(call("InitDevRun", {Value(ObjectRef(sav_)), Value(ObjectRef(dat_))}));
  // QzTools learns its channel count at run start.
  count_ = static_cast<std::size_t>(std::max(0, ToInt32(get("DevChannel"))));
  // A new array forgets the values and marks of an earlier run, and fits the count just read. The
  // cycle number is not reset, so it goes on rising across runs.
  dat_array_ = Value(ArrayRef(std::make_shared<TrackingArray>(count_, cycle_.number)));
  return r;
}

const Cycle& DeviceRunner::collect() {
  // Lets a collection work without start(), using the channel count known from construction.
  if (dat_array_.empty()) {
    dat_array_ = Value(ArrayRef(std::make_shared<TrackingArray>(count_, cycle_.number)));
  }
  // Raised before the call, so that stores made during it carry the new number. If channel 2 is
  // stored in cycle 1 but not in cycle 2, its refreshed entry stays 1 while number is 2, which
  // shows its value is an old one.
  ++cycle_.number;
  parent_->newCall();
  call("CollectDevDat", {Value(), dat_array_, Value()});
  const auto& tracked = dynamic_cast<const TrackingArray&>(ArrayOf(dat_array_));
  cycle_.values = tracked.items();
  cycle_.refreshed = tracked.stored();
  cycle_.code = parent_->lastCode();
  // The first channel holds the status; with no channels, or nothing stored there yet, it counts
  // as 0. The reference returned is to cycle_, which the next collection overwrites.
  cycle_.status = cycle_.values.empty() || cycle_.values[0].empty() ? 0 : ToInt32(cycle_.values[0]);
  return cycle_;
}

CommandOutcome DeviceRunner::command(const std::string& text) {
  CommandOutcome out;
  out.command = text;
  // A command that throws never reaches the clear() at the end, so its records may still be there;
  // starting from this count keeps them out of the next command's result.
  const std::size_t before = dat_->calls.size();
  parent_->newCall();
  {
    // The trace asked for comes back however the call ends.
    TroubleNotes notes(trace_);
    // Declared after notes and so destroyed before it: the device or the tap is given its former
    // trace while notes still exists, and is never left pointing at a dead sink, even when the
    // call throws.
    class Restore {
     public:
      explicit Restore(DeviceRunner& runner) : runner_(runner) {}
      Restore(const Restore&) = delete;
      Restore& operator=(const Restore&) = delete;
      ~Restore() { runner_.attachTrace(runner_.trace_, runner_.traceLabel_); }

     private:
      DeviceRunner& runner_;
    } restore(*this);
    attachTrace(&notes, traceLabel_);
    out.result = ToInt32(call("RunDevCommand", {Value(ObjectRef(dat_)), Value(text)}));
    out.trouble = notes.take();
  }
  for (std::size_t i = before; i < dat_->calls.size(); ++i) {
    const sim::CallRecord& c = dat_->calls[i];
    // Each store by name is listed in the order made; a name stored twice appears twice.
    if (c.member == "SetValueFromName" && c.args.size() == 2) {
      out.stored.push_back({ToText(c.args[0]), c.args[1]});
    }
  }
  dat_->calls.clear();
  return out;
}

}  // namespace qz::runner
