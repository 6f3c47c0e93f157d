// Fault soak: the three devices driven by member name, as the host drives
// them, through N acquisition cycles with commands and run starts mixed in,
// against the simulated host and instrument. Faults are drawn at random from
// everything the host, the line and the instrument can do wrong: no parent
// device, a host that raises or lacks the exchange, results 9 and 11, a wrong
// checksum, the buffer replaced by a shorter array, silent addresses, data
// objects that raise on look-ups and stores, channel arrays too short or not
// arrays at all, setup records with hostile items.
//
// After every step the rules of the run-time members are checked against the
// fault plan: CollectDevDat returns 0; the status channel is 1 exactly when
// an exchange of the cycle failed; only the channels of the loops that
// answered change; a command sends what the plan allows, retries as its
// driver does, and changes no field of the device; nothing escapes.
// GetChlType with arrays too short must fail to the caller.
//
//   soak [cycles] [seed]          (or QZ_SOAK_CYCLES and QZ_SOAK_SEED)
//
// The same cycles and seed give the same run. The first broken rule ends the
// run with exit code 1, naming the step and the seed.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "frame/DevObj.h"
#include "sim/SimHost.h"
#include "sim/SimSetupPage.h"
#include "qz34m/Qz34mDevObj.h"
#include "qz46_phone/Qz46DevObj.h"
#include "qztools/QzToolsDevObj.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand with the signature of the AddressSanitizer runtime. That runtime replaces
// malloc, so glibc's own statistics would not describe the heap in such a build.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qz::soak {
namespace {

using sim::ExchangeFault;

// The pool fault() draws from with equal weight. ExchangeFault::None is left out because fault()
// decides separately whether there is a fault at all; a kind not listed here is never drawn.
constexpr std::array kFaults{ExchangeFault::MemberMissing, ExchangeFault::Raise,
                             ExchangeFault::Result9,       ExchangeFault::Result11,
                             ExchangeFault::WrongChecksum, ExchangeFault::ShortBuffer};

// Bytes of heap in use, where the platform can tell.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  // 0 stands for "cannot tell": Main skips the heap comparison when the warm-up figure is 0.
  return 0;
#endif
}

// The one random source and the one failure exit, shared by all three device soaks. Each draw
// moves the same generator on, so adding, dropping or reordering a draw anywhere changes
// everything that follows for a given seed.
class Soak {
 public:
  explicit Soak(std::uint64_t seed) : rng_(seed), seed_(seed) {}

  [[nodiscard]] std::uint64_t seed() const { return seed_; }
  // The draw lies in [0, 1), so with p = 0 the answer is no on every call.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // The distribution includes both ends, hence n - 1: below(6) gives 0 to 5. n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T>
  T oneOf(std::initializer_list<T> items) {
    // Returns a copy, since the list lives only as long as the call. The list must not be empty,
    // or below() would get 0.
    return *(items.begin() + below(static_cast<int>(items.size())));
  }
  // No fault, or one of every kind the parent device can produce.
  ExchangeFault fault(double p) {
    // One draw decides whether there is a fault and a second picks the kind, so a faultless result
    // uses fewer draws than a fault.
    return chance(p) ? kFaults[static_cast<std::size_t>(below(static_cast<int>(kFaults.size())))]
                     : ExchangeFault::None;
  }

  // Does not return when the rule is broken. Callers build on that: they dereference a value right
  // after requiring its kind. The text in `what` is built by the caller even when the rule holds,
  // and std::exit leaves the soak's local objects undestroyed.
  void require(bool ok, const char* device, const std::string& what) const {
    if (ok) return;
    (void)std::fprintf(stderr, "soak: broken at step %llu (seed %llu), %s: %s\n",
                       static_cast<unsigned long long>(step),
                       static_cast<unsigned long long>(seed_), device, what.c_str());
    std::exit(1);
  }

  // Set by Main at the top of each cycle. It is still 0 while the devices are constructed, so a
  // rule broken by their first run start is reported as step 0.
  std::uint64_t step = 0;

 private:
  std::mt19937_64 rng_;
  std::uint64_t seed_;
};

// Strict equality for before-and-after checks. The kind counts, so a 16-bit 1 differs from a
// 32-bit 1. Doubles are compared by their bits: a NaN that was left alone equals itself, while a
// change from 0.0 to -0.0 counts as a change.
bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.get<double>()) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.get<double>());
  }
  return a == b;
}

// Exact comparison is right here because all four values have exact double representations; NaN is
// refused.
bool IsDivisor(double d) {
  return d == 1 || d == 10 || d == 100 || d == 1000;
}

// Takes a snapshot of the elements. The device writes into the same array the soak holds, so a
// second reference to it would show the new values on both sides of a comparison. Anything that is
// not an array, or an array reference holding nothing, gives an empty vector.
std::vector<Value> Channels(const Value& dat) {
  std::vector<Value> out;
  if (const auto* arr = dat.get<ArrayRef>(); arr != nullptr && *arr) {
    out.reserve((*arr)->size());
    for (std::size_t i = 0; i < (*arr)->size(); ++i) out.push_back((*arr)->load(i));
  }
  return out;
}

// The status channel must read `failed`; every other channel that changed
// must be one `written` allows and hold a finite double.
template <class Allowed>
void CheckChannels(const Soak& soak, const char* device, const std::vector<Value>& before,
                   const std::vector<Value>& after, bool failed, Allowed written) {
  // The equal size is required first because the loop below indexes `before` with positions taken
  // from `after`.
  soak.require(after.size() == before.size(), device, "the channel array changed size");
  // No array, or one with no entries, has no status channel to hold to the rule.
  if (after.empty()) return;
  // Same() also fixes the type: the status must be a 16-bit integer, so a double 1.0 would break
  // the rule.
  soak.require(Same(after[0], Value(static_cast<std::int16_t>(failed ? 1 : 0))), device,
               failed ? "status channel not 1 after a failed exchange"
                      : "status channel not 0 after a good cycle");
  for (std::size_t i = 1; i < after.size(); ++i) {
    // A channel rewritten with the value it already had passes here, so the check speaks only of
    // visible changes.
    if (Same(before[i], after[i])) continue;
    soak.require(written(i), device,
                 "channel " + std::to_string(i) + " changed in a step that does not write it");
    // The kind is tested first; get<double>() is dereferenced only when it holds.
    soak.require(after[i].kind() == ValueKind::Double && std::isfinite(*after[i].get<double>()),
                 device, "channel " + std::to_string(i) + " holds no finite double");
  }
}

// A device object and the simulated host it runs against.
struct Device {
  Device(Soak& s, const char* n, std::shared_ptr<DevObj> o, sim::SimHost h)
      : soak(s), name(n), object(std::move(o)), host(std::move(h)) {
    // Call logs would grow for ever; only the QzTools checks read them.
    host.parent->record = false;
    host.sav->record = false;
    host.dat->record = false;
  }

  // A run-time member: nothing may escape.
  Value run(std::string_view member, std::vector<Value> args) {
    // Catches every exception type, because for these members any exception at all breaks the
    // rule. The empty return value is there for the compiler only, as require(false) ends the
    // process.
    try {
      return object->invoke(member, CallKind::Method, args);
    } catch (...) {
      soak.require(false, name, "a failure escaped " + std::string(member));
      return {};
    }
  }
  // Not guarded like run(): an exception from a property put travels up to main, which ends the
  // run with exit code 1 but without naming the step.
  void put(std::string_view property, Value v) {
    std::vector<Value> args{std::move(v)};
    object->invoke(property, CallKind::PropertyPut, args);
  }
  // GetChlType with arrays too short must fail to the caller; with arrays of
  // the device's size it succeeds.
  void channelTypes(std::size_t channels) {
    // n runs from 0 to channels - 1, so an array of n entries is at least one too short.
    const auto n = static_cast<std::size_t>(soak.below(static_cast<int>(channels)));
    // At least one of the two arrays is short. With 10 channels and n = 4 the pairs are (4, 4),
    // (4, 10) and, after the swap, (10, 4), so a device that checks only one argument is found
    // out.
    std::vector<Value> shortArgs{MakeArray(n), MakeArray(soak.chance(0.5) ? n : channels)};
    if (soak.chance(0.5)) std::swap(shortArgs[0], shortArgs[1]);
    bool failed = false;
    try {
      // Called directly and not through run(), since here the exception is the result wanted. Only
      // HostError counts as the proper failure; another type goes on up to main.
      object->invoke("GetChlType", CallKind::Method, shortArgs);
    } catch (const HostError&) {
      failed = true;
    }
    soak.require(
        failed, name,
        "GetChlType with arrays of " + std::to_string(n) + " entries did not fail to the caller");
    ++shortArraysRefused;
    std::vector<Value> args{MakeArray(channels), MakeArray(channels)};
    // The good call follows the refused one on the same object, so a refusal that left the device
    // unable to answer would show here.
    soak.require(Same(object->invoke("GetChlType", CallKind::Method, args), Value(std::int32_t{0})),
                 name, "GetChlType with full arrays did not return 0");
    // The second argument receives the channel names; entry 0 must name the status channel.
    soak.require(Same(ArrayOf(args[1]).load(0), Value("通讯状态")), name, "channel 0 misnamed");
  }
  // How the host answers ParentDev at the next run start: on SavObj, only on
  // DatObj, with Nothing there (no parent device configured), or on neither,
  // when the device keeps the parent it held. Returns the parent the device
  // must hold afterwards.
  ObjectRef arrangeParent(const ObjectRef& held, bool onSavObj) {
    // Of ten draws, 0 to 5 leave SavObj answering, 6 and 7 make it fail so that DatObj supplies
    // the parent, 8 makes DatObj answer with Nothing, and 9 makes both fail. With onSavObj set, no
    // draw is made. `held` must be read before InitDevRun, because for 9 it is the expected
    // answer.
    const int how = onSavObj ? 0 : soak.below(10);
    host.sav->parentFails = how >= 6;
    host.dat->parentFails = how == 9;
    host.dat->parent = how == 8 ? nullptr : host.parent;
    if (how < 8) return host.parent;
    return how == 8 ? nullptr : held;
  }
  // The soak's own view of whether an address answers: no loop there and a silent loop come to the
  // same. Both the cycle and the command predictions rest on it.
  bool served(std::int64_t address) {
    const auto* loop = host.instrument->loop(static_cast<std::int32_t>(address));
    return loop != nullptr && !loop->silent;
  }
  // Commands: how many exchanges went out and what the plan makes of each.
  [[nodiscard]] std::size_t exchangesSince(std::size_t start) const {
    // The parent's counter is never set back here, so `start` has to be taken immediately before
    // the call being measured.
    return host.parent->exchanges - start;
  }

  Soak& soak;
  const char* name;
  std::shared_ptr<DevObj> object;
  sim::SimHost host;
  // The parent the last run start should have left, reduced to yes or no. Without one, cycles and
  // commands are expected to send nothing.
  bool hasParent = false;
  // Totals for Report only; no check depends on them.
  std::uint64_t cycles = 0, failedCycles = 0, hostileArrays = 0, commands = 0, commandsSent = 0,
                shortArraysRefused = 0, runStarts = 0;
};

// A command and what the soak knows of it in advance.
struct Command {
  std::string text;
  // Picks the number of tries allowed and tells whether T1 to T4 should receive values.
  bool read = false;
  bool sendable = false;  // well formed, operands resolvable, frame encodable
  std::int64_t address = 0;
};

// Runs one command under a fault plan and checks its result, its exchanges
// and, for READ, the four data objects.
template <class Fields>
void RunCommand(Device& d, const Command& c, std::size_t readTries, std::size_t writeTries,
                Fields fields) {
  // The result is predicted from the plan and then compared with what the device did. `fields`
  // returns a copy of the device's state and is called on both sides of the command; raiseOnLookup
  // may already have been set by the caller and is cleared at the end.
  Soak& soak = d.soak;
  // One fault for each possible try. readTries and writeTries must not exceed 2, since plan[k] is
  // read for each try.
  std::array<ExchangeFault, 2> plan{soak.fault(0.15), soak.fault(0.15)};
  d.host.parent->upcoming.assign(plan.begin(), plan.end());
  // A store that raises must not turn a READ into a failure: the result is still expected to be 0,
  // with the targets left as they were.
  d.host.dat->raiseOnStore = soak.chance(0.05);
  static const std::array<const char*, 4> kTargets{"T1", "T2", "T3", "T4"};
  std::array<Value, 4> targets;
  for (std::size_t i = 0; i < 4; ++i) {
    // A string to start from, so that a double stored by READ is recognisable by its kind whatever
    // its number.
    d.host.dat->define(kTargets[i], Value("unset"));
    targets[i] = d.host.dat->valueOf(kTargets[i]);
  }

  const auto before = fields();
  const std::size_t start = d.host.parent->exchanges;
  const Value result = d.run("RunDevCommand", {d.host.datObj, Value(c.text)});
  const std::size_t sent = d.exchangesSince(start);
  ++d.commands;
  if (sent > 0) ++d.commandsSent;

  const std::string what = "command " + c.text + ": ";
  // The tuples include the poll index, so a command that disturbed the rotation between two cycles
  // would be caught here.
  soak.require(fields() == before, d.name, what + "a field of the device changed");
  // Must come before the dereference below, which relies on the kind.
  soak.require(result.kind() == ValueKind::Int32, d.name, what + "result not a 32-bit integer");
  const std::int32_t r = *result.get<std::int32_t>();
  soak.require(r == 0 || r == 1 || r == 2 || r == -1, d.name, what + "result outside 0, 1, 2, -1");
  // Replays the tries: the first one with no planned fault and an answering address ends them.
  // With the plan {WrongChecksum, None}, an answering address and two tries, 2 exchanges and
  // result 0 are expected; with one try, 1 exchange and result -1.
  if (c.sendable && d.hasParent) {
    const std::size_t tries = c.read ? readTries : writeTries;
    std::size_t expectSent = 0;
    bool good = false;
    for (std::size_t k = 0; k < tries && !good; ++k) {
      ++expectSent;
      // A silent address fails on every try, so the device must use up its tries and return -1.
      good = plan[k] == ExchangeFault::None && d.served(c.address);
    }
    soak.require(
        sent == expectSent, d.name,
        what + std::to_string(sent) + " exchanges, expected " + std::to_string(expectSent));
    soak.require(r == (good ? 0 : -1), d.name, what + "result " + std::to_string(r));
  } else {
    // A malformed or unresolvable command, or a device without a parent, must stop before the line
    // is used. Which of the nonzero results it gives is left open.
    soak.require(sent == 0, d.name, what + "sent a frame");
    soak.require(r != 0, d.name, what + "succeeded without an exchange");
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const Value now = d.host.dat->valueOf(kTargets[i]);
    // The only case in which the targets may change. After a WRITE, a failed READ or a raising
    // store they must still hold the starting string.
    if (r == 0 && c.read && !d.host.dat->raiseOnStore) {
      soak.require(now.kind() == ValueKind::Double, d.name,
                   what + "READ did not store " + kTargets[i]);
    } else {
      soak.require(Same(now, targets[i]), d.name, what + kTargets[i] + " changed");
    }
  }
  // A command that succeeds at once, or sends nothing, leaves planned faults in the queue;
  // dropping them keeps them away from later exchanges. The request log is emptied so that it does
  // not grow with the run.
  d.host.parent->upcoming.clear();
  d.host.parent->requests.clear();
  // Both switches are set for one command only. Left on, they would upset the next cycle or run
  // start, whose predictions do not allow for them.
  d.host.dat->raiseOnStore = false;
  d.host.dat->raiseOnLookup = false;
}

// ---- QZ34M ----

class Qz34mSoak {
 public:
  // object_ is a typed view of the object d_ owns, used to read fields the host cannot see. The
  // static_cast is unchecked and relies on MakeDevObj returning exactly this class.
  explicit Qz34mSoak(Soak& soak)
      : d_(soak, "QZ34M", qz34m::MakeDevObj(),
           sim::SimHost::Make(sim::Line::Serial, {sim::Model::Qz34m, 1, 6, soak.seed()})),
        object_(static_cast<qz34m::Qz34mDevObj&>(*d_.object)),
        dat_(MakeArray(qz34m::kChannelCount)),
        msg_(MakeArray(qz34m::kChannelCount)) {
    std::vector<Value> args{d_.host.savObj};
    d_.object->invoke("InitNewDev", CallKind::Method, args);
    // The data object that WRITE operands name. NOSUCH is deliberately not defined, so looking it
    // up finds nothing.
    d_.host.dat->define("VALUE", Value(3.0));
    // The first run start gets its parent from SavObj for certain, so the soak begins with a
    // device that can exchange.
    runStart(true);
  }

  // A run start comes before the cycle because cycle() predicts from the fields the run start
  // sets. At 0.002 a step, the default 20,000 cycles bring about 40 of them.
  void step() {
    Soak& soak = d_.soak;
    if (soak.chance(0.002)) runStart(false);
    if (soak.chance(0.01)) {
      // A loop falls silent or answers again (address 7 has no loop at all).
      const auto address = 1 + soak.below(7);
      // An answering loop falls silent once in 20 draws, while a silent one answers again whenever
      // it is picked, so most loops stay in service. The second draw is made only for an address
      // that answers.
      d_.host.instrument->setSilent(address, d_.served(address) && soak.chance(0.05));
    }
    if (soak.chance(0.002)) d_.channelTypes(qz34m::kChannelCount);
    cycle();
    if (soak.chance(0.3)) command();
  }

  Device& device() { return d_; }

 private:
  void runStart(bool first) {
    Soak& soak = d_.soak;
    // The currently held parent is passed in before InitDevRun can replace it.
    const ObjectRef parent = d_.arrangeParent(object_.Link.parent(), first);
    d_.put("设置回路", Value(std::int32_t{soak.chance(0.8) ? 6 : soak.below(7)}));
    // With DevNumber 2 every polled address moves up by one. When six loops are polled the last is
    // at 2 + 6 - 1 = 7, where there is no loop, so five answer and the cycle fails.
    d_.put("DevNumber", Value(std::int32_t{soak.chance(0.9) ? 1 : 2}));
    soak.require(
        Same(d_.run("InitDevRun", {d_.host.savObj, d_.host.datObj}), Value(std::int32_t{0})),
        d_.name, "InitDevRun did not return 0");
    soak.require(object_.Link.parent() == parent, d_.name, "run start found the wrong parent");
    // cycle() moves the index on before polling, so the first cycle after a run start works on
    // step 3.
    soak.require(object_.PollIndex == 2, d_.name, "run start did not restart the rotation");
    d_.hasParent = parent != nullptr;
    ++d_.runStarts;
  }

  // Works out from the plan how many loops will be asked and how many answer, runs CollectDevDat
  // once and compares. Everything the prediction needs is read before the call, because the call
  // changes it.
  void cycle() {
    Soak& soak = d_.soak;
    // One entry for each loop a cycle may poll. PolledLoops must not give more than kMaxLoops, or
    // the lookup by loop - 1 would run past the plan.
    std::array<ExchangeFault, qz34m::kMaxLoops> plan{};
    for (auto& f : plan) f = soak.fault(0.03);
    d_.host.parent->upcoming.assign(plan.begin(), plan.end());
    // Now and then the host hands over an array too short or no array.
    Value dat = dat_;
    // A bad array changes neither the expected exchanges nor the rotation; only the channel checks
    // shrink to what the array can hold.
    if (soak.chance(0.005)) {
      dat = soak.chance(0.5) ? MakeArray(static_cast<std::size_t>(soak.below(40))) : Value("Dat");
      ++d_.hostileArrays;
    }

    // The step this cycle must work on: one past the stored index, back to 0 after the last.
    const int step = object_.PollIndex + 1 > qz34m::kSteps - 1 ? 0 : object_.PollIndex + 1;
    const int loops = qz34m::PolledLoops(object_.LoopCount);
    std::size_t expectSent = 0;
    int answered = 0;
    if (d_.hasParent) {
      // Polling stops at the first loop that fails, and that exchange still counts as sent. With
      // six loops and a fault planned for the third, 3 exchanges go out, 2 loops answer and the
      // cycle has failed.
      for (int loop = 1; loop <= loops; ++loop) {
        ++expectSent;
        if (plan[static_cast<std::size_t>(loop - 1)] != ExchangeFault::None ||
            !d_.served(std::int64_t{object_.DevNumber_} + loop - 1)) {
          break;
        }
        ++answered;
      }
    }
    // With no loops to poll, nothing can fail, so the cycle counts as good even without a parent
    // device.
    const bool failed = answered < loops;
    const auto before = Channels(dat);
    const auto specsBefore = object_.LoopInputSpecs;
    const std::size_t start = d_.host.parent->exchanges;

    soak.require(Same(d_.run("CollectDevDat", {Value(), dat, msg_}), Value(std::int32_t{0})),
                 d_.name, "CollectDevDat did not return 0");
    ++d_.cycles;
    if (failed) ++d_.failedCycles;
    // Required after failed cycles too, so a loop that stays silent cannot hold the rotation on
    // one step.
    soak.require(object_.PollIndex == step, d_.name, "the rotation did not move on by one step");
    soak.require(d_.exchangesSince(start) == expectSent, d_.name,
                 std::to_string(d_.exchangesSince(start)) + " exchanges, expected " +
                     std::to_string(expectSent));
    const auto after = Channels(dat);
    CheckChannels(soak, d_.name, before, after, failed, [&](std::size_t i) {
      for (int loop = 1; loop <= answered; ++loop) {
        // Channels 1 to 6 belong to the loops and may change in any step. Steps 0 to 8 have six
        // further channels each: step 3, loop 2 gives 6 * 4 + 2 = 26, and step 8 ends at 60. From
        // step 9 on there is one channel for the whole device: 9 + 52 = 61.
        const auto own = static_cast<std::size_t>(step >= 9 ? step + 52 : 6 * (step + 1) + loop);
        if (i == static_cast<std::size_t>(loop) || i == own) return true;
      }
      return false;
    });
    // Loops count from 1 in these arrays, so entry 0 is not looked at.
    for (std::size_t loop = 1; loop <= qz34m::kMaxLoops; ++loop) {
      soak.require(IsDivisor(object_.LoopDivisors[loop]), d_.name,
                   "a divisor outside 1, 10, 100, 1000");
      // The spec follows channel 24 + loop as it stands after the cycle, failed or not; these are
      // the channels step 3 writes. If the channel is missing or cannot be converted, the old spec
      // must stay. With an array of 28 entries, loops 1 to 3 follow channels 25 to 27 and the
      // others keep their value.
      std::int16_t spec = specsBefore[loop];
      try {
        if (24 + loop < after.size()) spec = ToInt16(after[24 + loop]);
      } catch (const HostError&) {
      }
      soak.require(object_.LoopInputSpecs[loop] == spec, d_.name,
                   "input spec of loop " + std::to_string(loop) + " does not follow its channel");
    }
    // A cycle that broke off early leaves planned faults behind, which would otherwise hit the
    // command that may follow.
    d_.host.parent->upcoming.clear();
    d_.host.parent->requests.clear();
  }

  // Builds a command together with the prediction RunCommand needs. Selectors reach past the table
  // on purpose: loops 0 to 7, indexes 0 to 15.
  void command() {
    Soak& soak = d_.soak;
    Command c;
    const int loop = soak.below(8);
    const int index = soak.below(16);
    // Loop digit and two-digit index: 103 is loop 1, index 3.
    const std::string selector =
        std::to_string(loop) + (index < 10 ? "0" : "") + std::to_string(index);
    // Loop 0 counts as inside the table, and its address is one below DevNumber: with DevNumber 2
    // it reaches address 1. Whether it answers is left to served().
    const bool inTable = loop <= qz34m::kMaxLoops && index < qz34m::kSteps;
    c.address = std::int64_t{object_.DevNumber_} + loop - 1;
    switch (soak.below(6)) {
      case 0:
      case 1:
        c.read = true;
        // The keyword must be accepted in any case and after leading blanks, so these spellings do
        // not affect `sendable`.
        c.text =
            soak.oneOf<std::string>({"READ(", "read(", "  Read("}) + selector + ",T1,T2,T3,T4)";
        c.sendable = inTable;
        break;
      case 2:
      case 3:
        // Each of these operands must be taken as a number, the fraction, the & form and the one
        // with blanks included, so only the selector decides whether a frame goes out.
        c.text = std::string("WRITE(") + selector + "," +
                 soak.oneOf<std::string>({"0", "1", "-1", "2.5", "&1F", "-3", " 2 "}) + ")";
        c.sendable = inTable;
        break;
      case 4: {
        const bool known = soak.chance(0.7);
        // Stays set when this function goes on to RunCommand, which clears it afterwards. A
        // look-up that raises makes even a known name unresolvable.
        d_.host.dat->raiseOnLookup = soak.chance(0.2);
        c.text = std::string("WRITE(") + selector + "," + (known ? "VALUE" : "NOSUCH") + ")";
        c.sendable = inTable && known && !d_.host.dat->raiseOnLookup;
        break;
      }
      default:
        // `sendable` stays false for these, so each must send nothing and return nonzero. Among
        // them are a blank before the bracket, a missing closing bracket, a missing target and the
        // empty text.
        c.text = soak.oneOf<std::string>({"READ (103,T1,T2,T3,T4)", "NOP(1)", "READ(103,T1,T2",
                                          "WRITE(101", "", "WRITE 101,1", "READ(103,T1,T2,T3)"});
        break;
    }
    // Both commands get two tries on this device.
    RunCommand(d_, c, 2, 2, [this] {
      const auto& o = object_;
      // make_tuple copies the fields, so the tuple taken before the command does not follow later
      // changes.
      return std::make_tuple(o.DevNumber_, o.LoopCount, o.DevChannel_, o.Setpoint_, o.InputRange_,
                             o.Link.parent(), o.PollIndex, o.LoopDivisors, o.LoopInputSpecs,
                             o.ParamCodes);
    });
  }

  // Must stay declared before object_, which is bound to *d_.object during construction.
  Device d_;
  qz34m::Qz34mDevObj& object_;
  Value dat_;
  Value msg_;
};

// ---- qz46_phone ----

class Qz46Soak {
 public:
  // Given both to the simulated parent as the number it requires and to the device as its own, so
  // the two cannot drift apart.
  static constexpr const char* kPhone = "0571-8765 4321";

  explicit Qz46Soak(Soak& soak)
      : d_(soak, "qz46_phone", qz46::MakeDevObj(),
           sim::SimHost::Make(sim::Line::Modem, {sim::Model::Qz46, 1, 1, soak.seed() + 1})),
        object_(static_cast<qz46::Qz46DevObj&>(*d_.object)),
        dat_(MakeArray(qz46::kChannelCount)),
        msg_(MakeArray(qz46::kChannelCount)) {
    d_.host.parent->requiredPhone = kPhone;
    std::vector<Value> args{d_.host.savObj};
    d_.object->invoke("InitNewDev", CallKind::Method, args);
    d_.put("StrPhone", Value(kPhone));
    d_.host.dat->define("VALUE", Value(3.0));
    // CODE serves as the parameter operand of a READ, VALUE as the value operand of a WRITE.
    d_.host.dat->define("CODE", Value(12.0));
    runStart(true);
  }

  void step() {
    Soak& soak = d_.soak;
    if (soak.chance(0.002)) runStart(false);
    // The state is drawn afresh each time, whatever it was: silent in one draw of ten, answering
    // otherwise.
    if (soak.chance(0.01)) d_.host.instrument->setSilent(1, soak.chance(0.1));
    if (soak.chance(0.002)) d_.channelTypes(qz46::kChannelCount);
    cycle();
    if (soak.chance(0.3)) command();
  }

  Device& device() { return d_; }

 private:
  void runStart(bool first) {
    Soak& soak = d_.soak;
    const ObjectRef parent = d_.arrangeParent(object_.Link.parent(), first);
    d_.put("DevNumber", Value(std::int32_t{soak.chance(0.95) ? 1 : 2}));
    // Varied so that InitDevRun has to settle on a valid divisor for different settings; the check
    // below holds it to that.
    d_.put("InputRange", Value(std::int32_t{soak.below(13)}));
    d_.put("Setpoint", Value(std::int32_t{soak.below(4)}));
    soak.require(
        Same(d_.run("InitDevRun", {d_.host.savObj, d_.host.datObj}), Value(std::int32_t{0})),
        d_.name, "InitDevRun did not return 0");
    soak.require(object_.Link.parent() == parent, d_.name, "run start found the wrong parent");
    soak.require(object_.PollIndex == qz46::kFirstCode, d_.name,
                 "run start did not restart the rotation");
    soak.require(IsDivisor(object_.ScaleDivisor), d_.name,
                 "run start divisor outside 1, 10, 100, 1000");
    d_.hasParent = parent != nullptr;
    ++d_.runStarts;
  }

  // This device makes at most one exchange in a cycle and does not retry, so a single planned
  // fault decides the outcome.
  void cycle() {
    Soak& soak = d_.soak;
    const ExchangeFault fault = soak.fault(0.05);
    d_.host.parent->upcoming.assign(1, fault);
    Value dat = dat_;
    if (soak.chance(0.005)) {
      // A short array has at most 19 entries, indexes 0 to 18. Channel 19 is then missing, and
      // InputSpec must keep its value.
      dat = soak.chance(0.5) ? MakeArray(static_cast<std::size_t>(soak.below(20))) : Value();
      ++d_.hostileArrays;
    }

    // Read before the call: this device polls the stored code and moves on afterwards, whereas
    // QZ34M moves on first.
    const std::int32_t code = object_.PollIndex;
    const bool failed =
        !d_.hasParent || fault != ExchangeFault::None || !d_.served(object_.DevNumber_);
    const auto before = Channels(dat);
    const std::int16_t specBefore = object_.InputSpec;
    const std::size_t start = d_.host.parent->exchanges;

    soak.require(Same(d_.run("CollectDevDat", {Value(), dat, msg_}), Value(std::int32_t{0})),
                 d_.name, "CollectDevDat did not return 0");
    ++d_.cycles;
    if (failed) ++d_.failedCycles;
    // After the last code the rotation goes to 0, while a run start sets it to kFirstCode. It
    // moves on after failed cycles as well.
    soak.require(object_.PollIndex == (code + 1 > qz46::kLastCode ? 0 : code + 1), d_.name,
                 "the rotation did not move on by one code");
    soak.require(d_.exchangesSince(start) == (d_.hasParent ? 1U : 0U), d_.name,
                 "not one exchange per cycle");
    soak.require(IsDivisor(object_.ScaleDivisor), d_.name, "divisor outside 1, 10, 100, 1000");
    const auto after = Channels(dat);
    // A failed cycle changes nothing but the status channel.
    CheckChannels(soak, d_.name, before, after, failed, [&](std::size_t i) {
      // A good cycle may write channels 1 to 8 and the one belonging to the polled code: code 11
      // gives channel 19. Code 0 gives 8, which is already in the first group.
      return !failed && (i <= 8 || i == static_cast<std::size_t>(code) + 8);
    });
    // Same rule as for QZ34M: the spec follows its channel when that exists and converts to 16
    // bits, and otherwise keeps the value from before the cycle.
    std::int16_t spec = specBefore;
    try {
      if (after.size() > qz46::kInputSpecChannel) spec = ToInt16(after[qz46::kInputSpecChannel]);
    } catch (const HostError&) {
    }
    soak.require(object_.InputSpec == spec, d_.name, "input spec does not follow channel 19");
    d_.host.parent->upcoming.clear();
    d_.host.parent->requests.clear();
  }

  void command() {
    Soak& soak = d_.soak;
    Command c;
    c.address = object_.DevNumber_;
    // All of these count as valid codes, in plain, & and h-suffixed spelling, and the largest is
    // 255. The codes 300 and -1 stand with the malformed commands below.
    const auto code = soak.oneOf<std::string>(
        {"0", "1", "3", "11", "12", "22", "28", "29", "86", "&1C", "1ch", "25", "255"});
    switch (soak.below(6)) {
      case 0:
      case 1:
        c.read = true;
        c.text = soak.oneOf<std::string>({"READ(", "read("}) + code + ",T1,T2,T3,T4)";
        c.sendable = true;
        break;
      case 2:
      case 3:
        c.text = "WRITE(" + code + "," +
                 soak.oneOf<std::string>({"0", "1", "-1", "2.5", "&1F", "-3"}) + ")";
        c.sendable = true;
        break;
      case 4: {
        // Operands that name data objects: one the host holds, one it does
        // not, or a host whose look-ups raise.
        const bool known = soak.chance(0.7);
        d_.host.dat->raiseOnLookup = soak.chance(0.2);
        // One name is looked up in either form: the code of a READ or the value of a WRITE. The
        // command can be sent only if that look-up succeeds.
        c.read = soak.chance(0.5);
        c.text = c.read ? std::string("READ(") + (known ? "CODE" : "NOSUCH") + ",T1,T2,T3,T4)"
                        : "WRITE(" + code + "," + (known ? "VALUE" : "NOSUCH") + ")";
        c.sendable = known && !d_.host.dat->raiseOnLookup;
        break;
      }
      default:
        c.text = soak.oneOf<std::string>({"READ (11,T1,T2,T3,T4)", "DIAL(1)", "READ(11,T1",
                                          "WRITE(1", "", "READ(300,T1,T2,T3,T4)", "WRITE(-1,5)"});
        break;
    }
    // A READ gets two tries but a WRITE only one, so a WRITE hit by the first planned fault must
    // return -1 after a single exchange.
    RunCommand(d_, c, 2, 1, [this] {
      const auto& o = object_;
      return std::make_tuple(o.DevNumber_, o.Link.phone(), o.DevChannel_, o.Setpoint_,
                             o.InputRange_, o.Link.parent(), o.ScaleDivisor, o.PollIndex,
                             o.InputSpec);
    });
  }

  Device d_;
  qz46::Qz46DevObj& object_;
  Value dat_;
  Value msg_;
};

// ---- QzTools ----

class QzToolsSoak {
 public:
  // No run start happens here, so the device begins without a parent and may stay so until a
  // look-up succeeds. The factory is shared with the device, which lets the soak switch page
  // failures on and off later.
  explicit QzToolsSoak(Soak& soak)
      : pages_(std::make_shared<sim::SimSetupPageFactory>()),
        d_(soak, "QzTools", qztools::MakeDevObj(pages_), sim::SimHost::Make(sim::Line::Modem)),
        object_(static_cast<qztools::QzToolsDevObj&>(*d_.object)) {
    d_.host.parent->record = true;  // registrations are counted from the log
    d_.host.dat->parent = d_.host.parent;
  }

  void step() {
    Soak& soak = d_.soak;
    switch (soak.below(5)) {
      case 0:
      case 1:
        runStart();
        break;
      case 2:
        page();
        break;
      case 3:
        directPage();
        break;
      default:
        // For this device both members are expected to return 0 whatever they are given.
        soak.require(Same(d_.run("RunDevCommand", {d_.host.datObj, Value("READ(1,A,B,C,D)")}),
                          Value(std::int32_t{0})) &&
                         Same(d_.run("CollectDevDat", {Value(), MakeArray(4), Value()}),
                              Value(std::int32_t{0})),
                     d_.name, "command or cycle did not return 0");
        break;
    }
    // Emptied after every step, both to bound memory and because runStart() requires exactly one
    // registration in the log.
    d_.host.parent->calls.clear();
    pages_->log.calls.clear();
  }

  Device& device() { return d_; }
  std::uint64_t pageRequests = 0;

 private:
  // A setup record, well formed or hostile.
  std::vector<sim::StoredItem> record() {
    // Starts from a well-formed record of eight items and then damages it in one way or leaves it
    // alone. Item 0 is LastChannel and items 6 and 7 are the setup tables, each with LastChannel +
    // 1 entries.
    Soak& soak = d_.soak;
    const auto last = static_cast<std::int32_t>(soak.below(20));
    auto table = [&](std::size_t n) { return Int32Array(n, soak.below(1000)); };
    std::vector<sim::StoredItem> items{last,
                                       std::int32_t{7},
                                       std::int32_t{100},
                                       std::int32_t{200},
                                       std::string("setup"),
                                       std::string("子设备"),
                                       table(static_cast<std::size_t>(last) + 1),
                                       table(static_cast<std::size_t>(last) + 1)};
    switch (soak.below(7)) {
      case 0:
        break;
      case 1:
        items.clear();  // nothing stored yet
        break;
      case 2:
        // Leaves 0 to 7 items, so at least the last table is gone.
        items.resize(static_cast<std::size_t>(soak.below(8)));  // cut short
        break;
      case 3:
        // 4095: tables of 4096 entries that stay in the heap; 2,000,000: a
        // count too large to size the setup tables for.
        items[0] = soak.oneOf<std::int32_t>({-1, -100, 4095, 2000000, INT32_MAX, INT32_MIN});
        break;
      case 4:  // items of the wrong type in random places
        // Makes one to four replacements, which may hit the same item twice. A 5 put over an
        // integer keeps the type right, so the record may still be readable with another value.
        for (int k = soak.below(4); k >= 0; --k) {
          auto& item = items[static_cast<std::size_t>(soak.below(8))];
          item = soak.chance(0.5) ? sim::StoredItem(std::string("x"))
                                  : sim::StoredItem(std::int32_t{5});
        }
        break;
      case 5:  // tables of another length
        items[6] = table(static_cast<std::size_t>(soak.below(40)));
        items[7] = table(0);
        break;
      default:
        // The shuffle has its own generator, seeded by one draw from the shared one, so it repeats
        // with the seed. Whatever integer ends up first, such as the 200, is then offered as
        // LastChannel.
        std::shuffle(items.begin(), items.end(),
                     std::mt19937(static_cast<unsigned>(soak.below(1 << 20))));
        break;
    }
    return items;
  }

  // Arranges the record and the host's failures, predicts DevChannel, the table sizes and the
  // parent, then runs InitDevRun and compares. InitDevRun must return 0 under any of these
  // failures.
  void runStart() {
    Soak& soak = d_.soak;
    auto& sav = *d_.host.sav;
    sav.items = record();
    sav.raisingMembers.clear();
    // At most one of the two members raises in a run start; the prediction below relies on that.
    if (soak.chance(0.1)) sav.raisingMembers.insert(soak.chance(0.5) ? "GetDat" : "SetStartPos");
    sav.parentFails = soak.chance(0.1);
    d_.host.dat->parentFails = soak.chance(0.5);
    auto& parent = *d_.host.parent;
    parent.missingMembers.clear();
    if (soak.chance(0.1))
      parent.missingMembers.insert(soak.chance(0.5) ? "RegistChild" : "ListenPhone");

    // LastChannel is the item GetDat gives first: the stored first item when
    // SetStartPos works, else whatever the read position reaches.
    const std::size_t first = sav.raisingMembers.count("SetStartPos") != 0 ? sav.position : 0;
    // Stays 0 when GetDat raises, when the read position is past the end, when the item is not a
    // 32-bit integer or when it is above the limit. The device is then expected to count one
    // channel.
    std::int32_t last = 0;
    // True exactly when GetDat works: either nothing raises, or the one raising member is
    // SetStartPos.
    if (sav.raisingMembers.empty() || sav.raisingMembers.count("SetStartPos") != 0) {
      if (first < sav.items.size()) {
        // Only the upper end is limited; negative values are taken as they are. The limit also
        // keeps last + 1 from overflowing, provided kMaxLastChannel is below INT32_MAX.
        if (const auto* v = std::get_if<std::int32_t>(&sav.items[first]);
            v != nullptr && *v <= qztools::kMaxLastChannel) {
          last = *v;
        }
      }
    }
    // What the device held before the call, which is what it must still hold if both parent
    // look-ups fail.
    const ObjectRef previousParent = object_.ParentDevice;
    const std::size_t tableA = object_.SetupTableA.size();
    const std::size_t tableB = object_.SetupTableB.size();

    soak.require(
        Same(d_.run("InitDevRun", {d_.host.savObj, d_.host.datObj}), Value(std::int32_t{0})),
        d_.name, "InitDevRun did not return 0");
    ++d_.runStarts;
    // A negative LastChannel counts no channels and sizes no table.
    const std::int32_t channels = last < 0 ? 0 : last + 1;
    // A LastChannel of 4095 gives 4096 channels, and -100 gives 0.
    soak.require(object_.DevChannel_ == channels, d_.name,
                 "DevChannel " + std::to_string(object_.DevChannel_) + ", expected " +
                     std::to_string(channels));
    // Tables beyond their bound are not sized and keep what they held.
    const auto entries = static_cast<std::size_t>(channels);
    if (last < 0) {
      soak.require(object_.SetupTableA.size() == tableA && object_.SetupTableB.size() == tableB,
                   d_.name, "setup tables resized by a negative LastChannel");
    } else if (entries <= qztools::kMaxSetupTableEntries) {
      soak.require(object_.SetupTableA.size() == entries && object_.SetupTableB.size() == entries,
                   d_.name, "setup tables not sized LastChannel + 1");
    } else {
      // DevChannel still counts such channels. The tables keep an earlier size that is not
      // predicted here, so only the bound is checked.
      soak.require(object_.SetupTableA.size() <= qztools::kMaxSetupTableEntries &&
                       object_.SetupTableB.size() <= qztools::kMaxSetupTableEntries,
                   d_.name, "setup tables sized past their bound");
    }
    // SavObj and DatObj offer the same parent, so one working look-up is enough.
    const bool found = !sav.parentFails || !d_.host.dat->parentFails;
    soak.require(object_.ParentDevice == (found ? ObjectRef(d_.host.parent) : previousParent),
                 d_.name, "parent device not as the lookups leave it");
    if (object_.ParentDevice) {
      // Applies to a parent kept from an earlier run start too. The count must be 1 even when the
      // member is missing on the parent, so the attempt itself is what counts.
      soak.require(parent.countCalls("RegistChild") == 1 && parent.countCalls("ListenPhone") == 1,
                   d_.name, "run start did not register once and listen once");
    }
  }

  // Goes through run(), so a page that cannot be created or fails must still end in a 32-bit
  // integer result and not in an exception. Which integer is left open.
  void page() {
    Soak& soak = d_.soak;
    pages_->failCreate = soak.chance(0.2);
    pages_->failCall = soak.chance(0.2);
    pages_->result = soak.below(3);
    const Value r = d_.run("DevPropertyPage", {d_.host.savObj, d_.host.datObj, Value(), Value()});
    soak.require(r.kind() == ValueKind::Int32, d_.name,
                 "DevPropertyPage result not a 32-bit integer");
    ++pageRequests;
  }

  // SetDevPage traps nothing: a page that cannot be created or fails is a
  // failed call for the host, and only then.
  void directPage() {
    Soak& soak = d_.soak;
    pages_->failCreate = soak.chance(0.2);
    pages_->failCall = soak.chance(0.2);
    pages_->result = soak.below(3);
    std::vector<Value> args{d_.host.savObj};
    bool failed = false;
    Value r;
    // Bypasses run(), which would treat the expected failure as a broken rule.
    try {
      r = d_.object->invoke("SetDevPage", CallKind::Method, args);
    } catch (const HostError&) {
      failed = true;
    }
    const bool expectFail = pages_->failCreate || pages_->failCall;
    soak.require(failed == expectFail, d_.name,
                 "SetDevPage failure did not reach the caller as it should");
    if (!failed)
      soak.require(Same(r, Value(pages_->result)), d_.name, "SetDevPage result not the page's");
    ++pageRequests;
  }

  // Declared before d_, whose construction passes it to MakeDevObj.
  std::shared_ptr<sim::SimSetupPageFactory> pages_;
  Device d_;
  qztools::QzToolsDevObj& object_;
};

std::uint64_t Setting(int argc, char** argv, int index, const char* variable,
                      std::uint64_t fallback) {
  // An argument on the command line wins over the environment variable. An empty argument gives
  // the fallback and does not bring the variable back in.
  const char* text = argc > index ? argv[index] : std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // The whole text must be a number: "12x" is refused. Exit code 2 sets a bad setting apart from
  // the 1 of a broken rule.
  if (*end != '\0') {
    (void)std::fprintf(stderr, "soak: not a number: %s\n", text);
    std::exit(2);
  }
  return v;
}

void Report(const Device& d) {
  // The casts make the counters match %llu, as std::uint64_t is a different type on some
  // platforms.
  std::printf(
      "  %-10s %9llu cycles (%llu failed, %llu hostile arrays), %llu commands (%llu sent), "
      "%llu run starts, GetChlType refused %llu short arrays\n",
      d.name, static_cast<unsigned long long>(d.cycles),
      static_cast<unsigned long long>(d.failedCycles),
      static_cast<unsigned long long>(d.hostileArrays), static_cast<unsigned long long>(d.commands),
      static_cast<unsigned long long>(d.commandsSent), static_cast<unsigned long long>(d.runStarts),
      static_cast<unsigned long long>(d.shortArraysRefused));
}

int Main(int argc, char** argv) {
  const std::uint64_t cycles = Setting(argc, argv, 1, "QZ_SOAK_CYCLES", 20000);
  const std::uint64_t seed = Setting(argc, argv, 2, "QZ_SOAK_SEED", 1);
  Soak soak(seed);
  // The constructors already draw from the shared generator for their first run starts, so their
  // order is part of what a seed means.
  Qz34mSoak qz34m(soak);
  Qz46Soak qz46(soak);
  QzToolsSoak qztools(soak);

  // Heap in use once everything has been allocated at least once, and at the
  // end: a run of any length must not keep more.
  const std::uint64_t warmUp = cycles / 10;
  std::size_t heapAfterWarmUp = 0;
  for (std::uint64_t i = 0; i < cycles; ++i) {
    soak.step = i;
    qz34m.step();
    qz46.step();
    // QzTools steps are rarer than the others, about 1,000 in a default run.
    if (soak.chance(0.05)) qztools.step();
    if (i + 1 == warmUp) heapAfterWarmUp = HeapInUse();
  }
  // Measured before anything is printed, so that a buffer the C library sets up for standard
  // output is not counted as growth.
  const std::size_t heapAtEnd = HeapInUse();
  std::printf("soak: %llu cycles, seed %llu\n", static_cast<unsigned long long>(cycles),
              static_cast<unsigned long long>(seed));
  Report(qz34m.device());
  Report(qz46.device());
  std::printf("  %-10s %9llu run starts, %llu page requests\n", qztools.device().name,
              static_cast<unsigned long long>(qztools.device().runStarts),
              static_cast<unsigned long long>(qztools.pageRequests));
  if (warmUp > 0 && heapAfterWarmUp > 0) {
    std::printf("  heap in use after %llu cycles: %zu bytes, at the end: %zu bytes\n",
                static_cast<unsigned long long>(warmUp), heapAfterWarmUp, heapAtEnd);
    // The setup tables QzTools holds depend on the last record drawn, so the two figures can
    // differ with nothing lost. 65,536 bytes of growth are allowed for such differences.
    soak.require(heapAtEnd <= heapAfterWarmUp + std::size_t{64} * 1024, "all",
                 "heap in use grew during the run");
  }
  std::printf("soak: no rule broken\n");
  return 0;
}

}  // namespace
}  // namespace qz::soak

// Exceptions that no soak step expected end here, for instance from a property put or a
// constructor, and share exit code 1 with a broken rule. A failed require() does not pass this
// way, as it exits on the spot.
int main(int argc, char** argv) {
  try {
    return qz::soak::Main(argc, argv);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "soak: unexpected exception: %s\n", e.what());
  } catch (...) {
    (void)std::fprintf(stderr, "soak: unexpected exception\n");
  }
  return 1;
}
