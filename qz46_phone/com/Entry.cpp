// The QZ46 component DLL: its identity and its device object.
#include "frame/com/ComServer.h"
#include "qz46_phone/Qz46DevObj.h"

namespace qz::com {

const ComponentIdentity& ThisComponent() {
  return kQz46Identity;
}
std::shared_ptr<DevObj> CreateDevObj() {
  return qz46::MakeDevObj();
}

}  // namespace qz::com
