// A registered component as the host runtime uses it: created by its ProgID
// through CoCreateInstance and called by name through IDispatch, with the
// host's objects (SavObj, DatObj, the parent device) handed to it as
// automation objects. Needs COM initialised on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/DevObj.h"
#include "frame/Dispatch.h"

namespace qz::win {

struct Component {
  ObjectRef object;     // the device object, called through IDispatch
  std::string progId;   // e.g. QZ34M.DevObj
  std::string dllPath;  // InprocServer32 of its class
  std::string version;  // the DLL's file version, "" when it has none
};

// Which registry a lookup reads: the one of this program's bitness, or the
// other one (the 32-bit view from a 64-bit program and the reverse).
enum class RegistryView { ThisProgram, OtherBitness };

// A component's registration in one view: its class, the DLL it names and
// whether that file is there, and the file's version.
struct Registration {
  std::string clsid;    // {...}
  std::string dllPath;  // as registered ("" when the class names none)
  bool fileThere = false;
  std::string version;  // the DLL's file version, "" when missing or none
};
[[nodiscard]] std::optional<Registration> FindRegistration(std::string_view progId,
                                                           RegistryView view);

// The installed packages of the QZ device drivers (both registry views):
// their name as Windows lists them, version, product code and folder.
struct InstalledPackage {
  std::string name;
  std::string version;
  std::string productCode;
  std::string folder;
};
[[nodiscard]] std::vector<InstalledPackage> InstalledPackages();

// Whether this Windows runs programs of the other bitness too (64-bit
// Windows); 32-bit Windows has no registry view of 64-bit programs.
[[nodiscard]] bool OtherBitnessExists();

// "64-bit" or "32-bit": this program's bitness, and the other one.
[[nodiscard]] const char* ThisBitness();
[[nodiscard]] const char* OtherBitness();

// Creates the component `identity` describes. Raises std::runtime_error
// saying what is missing: a component that is not registered gets how to
// register it (the package of this program's bitness installed, or repaired
// when it is installed; a registration for the other bitness named; regsvr32
// of this program's bitness with the DLL beside this program, where the
// package installs it), and one whose registered file is gone says so.
Component CreateComponent(const ComponentIdentity& identity);

}  // namespace qz::win
