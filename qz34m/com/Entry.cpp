// The QZ34M component DLL: its identity and its device object.
#include "frame/com/ComServer.h"
#include "qz34m/Qz34mDevObj.h"

namespace qz::com {

const ComponentIdentity& ThisComponent() {
  return kQz34mIdentity;
}
std::shared_ptr<DevObj> CreateDevObj() {
  return qz34m::MakeDevObj();
}

}  // namespace qz::com
