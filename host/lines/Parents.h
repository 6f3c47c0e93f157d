// The parent devices that carry the drivers' request frames over a serial
// line or a Hayes-compatible modem, and a reply timeout of the plant's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/Dispatch.h"
#include "host/lines/ReplyGuard.h"
#include "host/lines/SerialLine.h"

namespace qz::lines {

// A port that failed under a parent device, opened again by the parent
// itself after growing pauses, for a host that has no line loop of its own
// (the bench host: run, cmd). Off unless asked for: the gateway's line
// threads open their ports again themselves.
class PortRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  struct Pauses {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{30000};
  };
  PortRecovery() = default;
  PortRecovery(std::string path, LineSettings settings, Pauses pauses)
      : path_(std::move(path)), settings_(settings), pauses_(pauses), pause_(pauses.first) {}
  [[nodiscard]] bool on() const { return !path_.empty(); }
  // Called while the port is in fault: the line opened anew once the pause
  // has passed, or none (`fault` then says why, and the pause doubles).
  std::unique_ptr<SerialLine> tryAgain(std::string& fault);
  // The port failed just now: the first pause starts.
  void failed();
  [[nodiscard]] std::uint64_t faults() const { return faults_; }
  [[nodiscard]] std::uint64_t reopened() const { return reopened_; }
  [[nodiscard]] std::chrono::milliseconds pause() const { return pause_; }

 private:
  std::string path_;
  LineSettings settings_;
  Pauses pauses_;
  std::chrono::milliseconds pause_{0};
  Clock::time_point next_{};
  std::uint64_t faults_ = 0;
  std::uint64_t reopened_ = 0;
};

// Parent devices over a line. Members answered by name:
//  - the exchange, `ComOutInDat(buffer, n, 1, 10, 0, timeout)` on the serial
//    parent and `ComOutInDatModem(buffer, n, 1, 10, 0, timeout, phone)` on the
//    modem parent: sends the first n bytes of the buffer (a byte array, by
//    reference), reads the reply of the length given by the fourth argument
//    into the buffer's start within `timeout` milliseconds and returns the
//    number of reply bytes received (10 for a full reply). The third and fifth
//    arguments are accepted and not used. Line trouble (timeout, short reply,
//    broken line, refused number, no connection) is a result other than the
//    reply length, never an error; malformed arguments raise HostError;
//  - `RegistChild`, `ListenPhone` and `InitDevRun`, which the setup tool
//    calls: answered with 0.
// The constructors raise std::runtime_error when the line cannot be opened.
// Called from one thread at a time.
class SerialParent final : public Dispatch {
 public:
  SerialParent(const std::string& path, const LineSettings& settings);
  explicit SerialParent(std::unique_ptr<SerialLine> line);

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;
  [[nodiscard]] SerialLine& line() { return *line_; }
  // What the port itself reported at the last exchange (a read or write
  // error, the line hung up: an adapter unplugged, for instance); empty when
  // the exchange got as far as the reply or its timeout. A port in fault
  // stays in fault until it is opened again.
  [[nodiscard]] const std::string& lineFault() const { return fault_; }
  // Opens the port again after a fault, after growing pauses.
  void recoverPort(PortRecovery recovery) { recovery_ = std::move(recovery); }
  [[nodiscard]] const PortRecovery& recovery() const { return recovery_; }
  // The last exchange's time from its request to its reply (ReplyGuard).
  [[nodiscard]] std::optional<std::chrono::microseconds> lastReply() const {
    return guard_.lastReply();
  }

 private:
  std::unique_ptr<SerialLine> line_;
  ReplyGuard guard_;
  std::string fault_;
  PortRecovery recovery_;
};

// A parent device with a reply timeout of its own in place of the one the
// driver passes (the exchange's sixth argument): a scan's, or a line's as
// measured at commissioning. Everything else goes to `inner` unchanged.
class ReplyTimeoutParent final : public Dispatch {
 public:
  ReplyTimeoutParent(ObjectRef inner, int timeoutMs)
      : inner_(std::move(inner)), timeoutMs_(timeoutMs) {}
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override {
    return invokeWithModes(name, kind, args, 0);
  }
  Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                        std::uint32_t byValue) override;

 private:
  ObjectRef inner_;
  int timeoutMs_;
};

struct ModemTiming {
  int guardMs = 1000;           // silence before and after "+++"
  int commandTimeoutMs = 3000;  // answer to an AT command
  int dialTimeoutMs = 60000;    // from ATD to CONNECT
  // Optional: once it turns true (from any thread), a dial under way is
  // given up within a tenth of a second, as if it had timed out, so that a
  // program that is stopping need not wait out the dial timeout.
  const std::atomic<bool>* abandonDial = nullptr;
};

// The modem parent: before an exchange it dials the number with ATD (after
// ATZ and ATE0 on first use) unless the line is already up to that number,
// waits for CONNECT and keeps the line up between exchanges. It hangs up
// (guard time, "+++", guard time, "ATH") when the number changes, on
// hangUp() and on destruction; after NO CARRIER it dials again at the next
// exchange. A number that ValidPhoneNumber refuses fails the exchange with
// nothing written to the line and the line left as it was.
class ModemParent final : public Dispatch {
 public:
  ModemParent(const std::string& path, const LineSettings& settings, ModemTiming timing = {});
  explicit ModemParent(std::unique_ptr<SerialLine> line, ModemTiming timing = {});
  ModemParent(const ModemParent&) = delete;
  ModemParent& operator=(const ModemParent&) = delete;
  ~ModemParent() override;

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;
  // Ends the call if there is one. Never raises.
  void hangUp() noexcept;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] const std::string& connectedNumber() const { return number_; }
  [[nodiscard]] SerialLine& line() { return *line_; }
  // As SerialParent::lineFault, recoverPort and recovery.
  [[nodiscard]] const std::string& lineFault() const { return fault_; }
  void recoverPort(PortRecovery recovery) { recovery_ = std::move(recovery); }
  [[nodiscard]] const PortRecovery& recovery() const { return recovery_; }

 private:
  std::int32_t exchange(std::span<Value> args);
  bool dial(const std::string& number);
  bool command(std::string_view text);
  // The modem's next final result; "" on timeout, or when `abandonable` and
  // the dial is abandoned.
  std::string awaitResult(int timeoutMs, bool abandonable = false);
  // From data mode back to command mode; the modem's answer ("" for none).
  std::string escape();
  // Looks for NO CARRIER in bytes received while on line; true when found.
  bool carrierLost(std::span<const std::uint8_t> bytes);
  void checkCarrier();

  std::unique_ptr<SerialLine> line_;
  ModemTiming timing_;
  bool initialised_ = false;  // ATZ and ATE0 done
  bool connected_ = false;
  std::string number_;
  std::string tail_;  // the last bytes received on line, for NO CARRIER split across reads
  ReplyGuard guard_;
  std::string fault_;
  PortRecovery recovery_;
};

}  // namespace qz::lines
