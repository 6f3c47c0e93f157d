// The QzTools component DLL: its identity and its device object, which opens
// the setup page component by its class identifier.
#include "frame/com/Entry.h"

#include "qztools/QzToolsDevObj.h"

namespace qz::com {

namespace {
std::shared_ptr<DevObj> Create() {
  return qztools::MakeDevObj(MakeSetupPageFactory());
}
}  // namespace

constinit const DllComponent kThisDll = ComponentOfDll<kQzToolsIdentity>(&Create);

}  // namespace qz::com
