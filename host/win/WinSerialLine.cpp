// The serial line on Windows: a COM port opened with CreateFileW, set up
// with SetCommState, read without waiting (SetCommTimeouts) against a
// deadline and emptied with PurgeComm. The reads with deadlines, the modem's answer lines
// and the parent devices over the line are shared with the Linux build
// (host/lines).
#include <windows.h>
// After windows.h, which it builds on.
#include <timeapi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "host/lines/Lines.h"
#include "host/win/WinText.h"

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kWriteStallMs = 2000;

HANDLE Handle(void* h) {
  return static_cast<HANDLE>(h);
}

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

}  // namespace

SerialLine::SerialLine(const std::string& path, const LineSettings& settings) : name_(path) {
  if (IsNetLineName(path)) {
    Fail(name_,
         "lines over TCP (tcp://, rfc2217://) are not supported by this Windows build: "
         "give a COM port, or map the device server's port to one with its driver");
  }
  const std::wstring device = win::WideOf(DevicePath(path));
  HANDLE h = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) FailLast(name_, "cannot open");
  handle_ = h;
  // Waits of a millisecond between reads, not the default tick of 15.6 ms.
  (void)timeBeginPeriod(1);
  try {
    configure(settings);
  } catch (...) {
    CloseHandle(h);
    handle_ = nullptr;
    (void)timeEndPeriod(1);
    throw;
  }
}

SerialLine::~SerialLine() {
  if (handle_ != nullptr) {
    CloseHandle(Handle(handle_));
    (void)timeEndPeriod(1);
  }
}

void SerialLine::configure(const LineSettings& settings) {
  settings_ = settings;
  // A COM port says neither when the request has left it (WriteFile returns
  // once the driver holds the bytes) nor whether a wire lies behind it (an
  // emulated or virtual port answers at once): a reply is not judged by the
  // wire's timing here. Stale input before a request and the guard after a
  // failure still keep late replies out.
  wire_ = false;
  if (settings.baud <= 0) Fail(name_, "unsupported baud rate " + std::to_string(settings.baud));
  if (const std::string problem = FramingProblem(settings); !problem.empty()) Fail(name_, problem);
  HANDLE h = Handle(handle_);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(h, &dcb) == 0) FailLast(name_, "not a serial port");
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
  if (SetCommState(h, &dcb) == 0) FailLast(name_, "cannot apply the line settings");
  (void)SetupComm(h, 4096, 4096);
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;  // reads return what is there, without waiting
  t.WriteTotalTimeoutConstant = kWriteStallMs;
  if (SetCommTimeouts(h, &t) == 0) FailLast(name_, "cannot set the timeouts");
  (void)PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
}

bool SerialLine::fill(int timeoutMs) {
  // Reads return at once with what the port holds (see configure); between
  // them the line waits a millisecond. The timeout mode meant to return on
  // the first byte is not kept by every serial layer (Wine's waits the whole
  // total), and a reply must count from its first byte, not from a deadline.
  HANDLE h = Handle(handle_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
  for (;;) {
    std::array<std::uint8_t, 256> chunk{};
    DWORD got = 0;
    if (ReadFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) == 0) {
      FailLast(name_, "read failed");
    }
    if (got > 0) {
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + got);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    Sleep(1);
  }
}

void SerialLine::discardInput() {
  pending_.clear();
  (void)PurgeComm(Handle(handle_), PURGE_RXCLEAR);
}

void SerialLine::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
    if (WriteFile(Handle(handle_), bytes.data() + done, chunk, &n, nullptr) == 0) {
      FailLast(name_, "write failed");
    }
    if (n == 0) Fail(name_, "write timed out");
    done += n;
  }
}

void SerialLine::drain() {
  (void)FlushFileBuffers(Handle(handle_));
}

bool SerialLine::setDtr(bool on) noexcept {
  return EscapeCommFunction(Handle(handle_), on ? SETDTR : CLRDTR) != 0;
}

}  // namespace qz::lines
