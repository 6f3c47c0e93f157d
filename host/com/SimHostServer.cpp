// QzSimHost.dll: the simulated host runtime as a COM object ("QzSim.Host"),
// so scripts and clients can hand simulated host objects to the components.
#include "host/com/TestServer.h"
#include "sim/SimHostScript.h"

namespace qz::com::test {

namespace {

HRESULT CreateSimHost(REFIID riid, void** ppv) {
  return Guarded([&] { return CreateExposed(std::make_shared<sim::SimHostScript>(), riid, ppv); });
}

const TestClass kClasses[] = {
    {Guid::Parse("AB968CC1-7F46-4E00-8077-D21A8B429D41"), L"QzSim.Host", &CreateSimHost},
};

}  // namespace

std::span<const TestClass> TestClasses() {
  return kClasses;
}

}  // namespace qz::com::test
