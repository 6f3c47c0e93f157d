// The QZ34M component DLL: its identity and its device object.
#include "frame/com/Entry.h"

#include "qz34m/Qz34mDevObj.h"

namespace qz::com {

namespace {
std::shared_ptr<DevObj> Create() {
  return qz34m::MakeDevObj();
}
}  // namespace

constinit const DllComponent kThisDll = ComponentOfDll<kQz34mIdentity>(&Create);

}  // namespace qz::com
