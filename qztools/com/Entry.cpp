// The QzTools component DLL: its identity and its device object, which opens
// the setup page component by its class identifier.
#include "frame/com/ComServer.h"
#include "qztools/QzToolsDevObj.h"

namespace qz::com {

const ComponentIdentity& ThisComponent() {
  return kQzToolsIdentity;
}
std::shared_ptr<DevObj> CreateDevObj() {
  return qztools::MakeDevObj(MakeSetupPageFactory());
}

}  // namespace qz::com
