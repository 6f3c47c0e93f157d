// The port of the Windows build (host/lines/LinePort.h): a COM port opened
// with CreateFileW, set up with SetCommState, read without waiting
// (SetCommTimeouts) against a deadline and emptied with PurgeComm. The line
// over it, its reads with deadlines, the modem's answer lines and the parent
// devices over the line are shared with the Linux build (host/lines).
#include <windows.h>
// After windows.h, which it builds on.
#include <timeapi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "host/lines/LinePort.h"
#include "host/lines/NetLine.h"
#include "host/win/WinText.h"

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kWriteStallMs = 2000;

[[noreturn]] void Fail(const std::string& name, const std::string& what) {
  throw std::runtime_error(name + ": " + what);
}

// The failure of the last call, in the system's words, with what it most
// likely means for a COM port.
[[noreturn]] void FailLast(const std::string& name, const std::string& what) {
  const DWORD e = GetLastError();
  std::string hint;
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      hint = " (no such port)";
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      hint = " (in use by another program, or access denied)";
      break;
    default:
      break;
  }
  Fail(name, what + hint + ": " + win::ErrorText(e));
}

// "COM3" and "com12" name ports in the device namespace; ports from COM10 up
// can only be opened there, and the prefix does no harm below.
std::string DevicePath(const std::string& port) {
  if (port.starts_with("\\\\.\\")) return port;
  const bool com =
      port.size() > 3 &&
      std::equal(port.begin(), port.begin() + 3, "COM",
                 [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; }) &&
      std::all_of(port.begin() + 3, port.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return com ? "\\\\.\\" + port : port;
}

class ComPort final : public LinePort {
 public:
  explicit ComPort(const std::string& path);
  ~ComPort() override;

  std::string apply(const LineSettings& settings) override;
  std::size_t readSome(std::span<std::uint8_t> into, int timeoutMs) override;
  void write(std::span<const std::uint8_t> bytes) override;
  void drain() override;
  void discardInput() override;
  bool setDtr(bool on) noexcept override;
  // A COM port says neither when the request has left it (WriteFile returns
  // once the driver holds the bytes) nor whether a wire lies behind it (an
  // emulated or virtual port answers at once): a reply is not judged by the
  // wire's timing here. Stale input before a request and the guard after a
  // failure still keep late replies out.
  [[nodiscard]] bool wire() const override { return false; }

 private:
  std::string name_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

ComPort::ComPort(const std::string& path) : name_(path) {
  const std::wstring device = win::WideOf(DevicePath(path));
  handle_ = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) FailLast(name_, "cannot open");
  // Waits of a millisecond between reads, not the default tick of 15.6 ms.
  (void)timeBeginPeriod(1);
}

ComPort::~ComPort() {
  CloseHandle(handle_);
  (void)timeEndPeriod(1);
}

std::string ComPort::apply(const LineSettings& settings) {
  if (settings.baud <= 0) Fail(name_, "unsupported baud rate " + std::to_string(settings.baud));
  if (const std::string problem = FramingProblem(settings); !problem.empty()) Fail(name_, problem);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(handle_, &dcb) == 0) FailLast(name_, "not a serial port");
  dcb.BaudRate = static_cast<DWORD>(settings.baud);
  dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
  dcb.Parity = settings.parity == 'E' ? EVENPARITY : settings.parity == 'O' ? ODDPARITY : NOPARITY;
  dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  if (settings.parity != 'N') dcb.fParity = TRUE;
  // Raw: no flow control, no replaced characters, modem status lines ignored;
  // DTR and RTS up, as a modem wants them.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (SetCommState(handle_, &dcb) == 0) FailLast(name_, "cannot apply the line settings");
  (void)SetupComm(handle_, 4096, 4096);
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;  // reads return what is there, without waiting
  t.WriteTotalTimeoutConstant = kWriteStallMs;
  if (SetCommTimeouts(handle_, &t) == 0) FailLast(name_, "cannot set the timeouts");
  (void)PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
  return {};
}

std::size_t ComPort::readSome(std::span<std::uint8_t> into, int timeoutMs) {
  // Reads return at once with what the port holds (see apply); between
  // them the port waits a millisecond. The timeout mode meant to return on
  // the first byte is not kept by every serial layer (Wine's waits the whole
  // total), and a reply must count from its first byte, not from a deadline.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
  const auto size = static_cast<DWORD>(std::min<std::size_t>(into.size(), 65536));
  for (;;) {
    DWORD got = 0;
    if (ReadFile(handle_, into.data(), size, &got, nullptr) == 0) FailLast(name_, "read failed");
    if (got > 0) return got;
    if (Clock::now() >= deadline) return 0;
    Sleep(1);
  }
}

void ComPort::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
    if (WriteFile(handle_, bytes.data() + done, chunk, &n, nullptr) == 0) {
      FailLast(name_, "write failed");
    }
    if (n == 0) Fail(name_, "write timed out");
    done += n;
  }
}

void ComPort::drain() {
  (void)FlushFileBuffers(handle_);
}

void ComPort::discardInput() {
  (void)PurgeComm(handle_, PURGE_RXCLEAR);
}

bool ComPort::setDtr(bool on) noexcept {
  return EscapeCommFunction(handle_, on ? SETDTR : CLRDTR) != 0;
}

}  // namespace

std::unique_ptr<LinePort> OpenLinePort(const std::string& path) {
  if (IsNetLineName(path)) {
    Fail(path,
         "lines over TCP (tcp://, rfc2217://) are not supported by this Windows build: "
         "give a COM port, or map the device server's port to one with its driver");
  }
  return std::make_unique<ComPort>(path);
}

}  // namespace qz::lines
