// The QZ46 component DLL: its identity and its device object.
#include "frame/com/Entry.h"

#include "qz46_phone/Qz46DevObj.h"

namespace qz::com {

namespace {
std::shared_ptr<DevObj> Create() {
  return qz46::MakeDevObj();
}
}  // namespace

constinit const DllComponent kThisDll = ComponentOfDll<kQz46Identity>(&Create);

}  // namespace qz::com
