// A registered component as the host runtime uses it: created by its ProgID
// through CoCreateInstance and called by name through IDispatch, with the
// host's objects (SavObj, DatObj, the parent device) handed to it as
// automation objects. Needs COM initialised on the calling thread.
#pragma once

#include <memory>
#include <string>

#include "frame/DevObj.h"
#include "frame/Dispatch.h"

namespace qz::win {

struct Component {
  ObjectRef object;     // the device object, called through IDispatch
  std::string progId;   // e.g. QZ34M.DevObj
  std::string dllPath;  // InprocServer32 of its class
  std::string version;  // the DLL's file version, "" when it has none
};

// Creates the component `identity` describes. Raises std::runtime_error
// saying what is missing: a component that is not registered gets how to
// register it (the installed package again, or regsvr32 of this program's
// bitness with the DLL beside this program, where the package installs it).
Component CreateComponent(const ComponentIdentity& identity);

}  // namespace qz::win
