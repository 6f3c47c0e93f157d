// QzSimHost.dll: the simulated host runtime as a COM object ("QzSim.Host"),
// so scripts and clients can hand simulated host objects to the components.
#include "host/com/TestServer.h"
#include "host/sim/SimHostScript.h"

namespace qz::com::test {

namespace {

HRESULT CreateSimHost(REFIID riid, void** ppv) {
  return CreateExposed(std::make_shared<sim::SimHostScript>(), riid, ppv);
}

const TestClass kClasses[] = {
    {{0xAB968CC1, 0x7F46, 0x4E00, {0x80, 0x77, 0xD2, 0x1A, 0x8B, 0x42, 0x9D, 0x41}},
     L"QzSim.Host",
     &CreateSimHost},
};

}  // namespace

std::span<const TestClass> TestClasses() { return kClasses; }

}  // namespace qz::com::test
