// The bench host's first job: run the instrument link against the simulated
// instruments and show every frame exchanged and what it decodes to.
#include <cstdio>
#include <memory>
#include <string>

#include "host/sim/SimHost.h"
#include "link/Devbas.h"

namespace {

using qz::devbas::FrameText;

// Stops at n bytes or at the end of the data, whichever comes first. Each byte adds two digits and
// a space, which with the terminating zero fill the four characters of buf; the last space is
// dropped, and no bytes give an empty text.
std::string Hex(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < n && i < bytes.size(); ++i) {
    (void)std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void Show(const char* what, const FrameText& frame, std::int32_t result, std::int32_t divisor) {
  namespace d = qz::devbas;
  // The reply comes from the link's shared frame buffer, not from a parameter, and ReplyWord and
  // ReplyByte below aren't handed one either. Show therefore has to run before the next exchange.
  const auto* buffer = d::FrameBuffer().get<qz::ByteArray>();
  std::printf("%-28s sent %s\n", what, std::string(frame.view()).c_str());
  if (result != 0 || buffer == nullptr) {
    std::printf("%-28s no valid reply (result %d)\n\n", "", result);
    return;
  }
  std::printf("%-28s got  %s\n", "", Hex(*buffer, 10).c_str());
  // The divisor scales PV and SV alone: with 10, a raw word of 1200 prints as 120.0. The other
  // fields print as they were received.
  std::printf("%-28s PV %.1f  SV %.1f  MV %d  alarm 0x%02X  value %d\n\n", "",
              d::ReplyWord(0) / static_cast<double>(divisor),
              d::ReplyWord(2) / static_cast<double>(divisor), d::ReplyByte(4), d::ReplyByte(5),
              d::ReplyWord(6));
}

}  // namespace

int main() {
  namespace d = qz::devbas;
  using qz::sim::Line;

  std::printf("QZ34M, three loops at addresses 1..3 on a serial line\n\n");
  auto serial = qz::sim::SimHost::Make(Line::Serial, {qz::sim::Model::Qz34m, 1, 3, 7});
  const qz::ObjectRef port = serial.parent;
  for (std::int32_t address = 1; address <= 3; ++address) {
    for (std::int32_t code : {11, 12, 13}) {
      const FrameText frame = d::MakeReadFrame(address, code);
      // The exchange finishes before Show is called, so the buffer Show reads belongs to this
      // frame. Three addresses with three codes give nine exchanges.
      const std::int32_t r = d::SendRecvFrame(frame.view(), port, address);
      const std::string label =
          "read code " + std::to_string(code) + " @" + std::to_string(address);
      Show(label.c_str(), frame, r, 10);
    }
  }
  const FrameText write = d::MakeWriteFrame(2, 0, 1200);
  Show("write set value 1200 @2", write, d::SendRecvFrame(write.view(), port, 2), 10);

  // Address 3 is silenced only now because the loop above still needed its replies. The setting
  // isn't undone, and the one serial exchange left is the read that shows the silence.
  serial.instrument->setSilent(3, true);
  const FrameText silent = d::MakeReadFrame(3, 1);
  Show("read code 1 @3 (silent loop)", silent, d::SendRecvFrame(silent.view(), port, 3), 10);

  std::printf("QZ46 at address 1 behind a modem, dialling 5551234\n\n");
  auto modem = qz::sim::SimHost::Make(Line::Modem, {qz::sim::Model::Qz46, 1, 1, 7});
  // The number belongs to the simulated line, while each call passes the number to dial. The three
  // reads pass the same number; the last exchange passes a different one to show that case.
  modem.parent->requiredPhone = "5551234";
  for (int cycle = 0; cycle < 3; ++cycle) {
    const FrameText frame = d::MakeReadFrame(1, 10 + cycle);
    Show("modem read", frame, d::SendRecvFrame(frame.view(), modem.parent, 1, "5551234"), 10);
  }
  const FrameText wrong = d::MakeReadFrame(1, 11);
  Show("modem read, wrong number", wrong,
       d::SendRecvFrame(wrong.view(), modem.parent, 1, "5559999"), 10);
  return 0;
}
