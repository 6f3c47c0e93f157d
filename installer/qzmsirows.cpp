// qzmsirows: the registry entries a Windows Installer package writes for the
// components of one bitness, in place of their self-registration.
//
//   qzmsirows <win32|win64>
//
// Prints one line per value, tab separated: "<stem> <key> <value name>
// <value>", keys under HKEY_CLASSES_ROOT, an empty value name for a key's
// default value. Two placeholders stand for what only the installation
// knows: <module> for the component's library file and <folder> for the
// folder that holds it.
//
// The rows are those of the self-registration (RegistrationRows, the same
// DllRegisterServer writes), then those the platform writes when it
// registers the component's type library from that file: the library's key
// with its name, flags, file and help folder, and its interface, marshalled
// by the automation marshaller from the library.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "components/Components.h"
#include "frame/DevObj.h"
#include "frame/com/Registration.h"

namespace {

using qz::ComponentIdentity;
using qz::com::RegistryRow;

// The automation marshaller, which marshals every interface described by a
// registered type library.
constexpr std::string_view kAutomationProxy = "{00020424-0000-0000-C000-000000000046}";
// The name of the dual interface every component library describes.
constexpr std::string_view kInterfaceName = "_DevObj";

std::string Hex(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", value);
  return buf;
}

// The entries of the type library's registration, as the platform names
// them: the version in hexadecimal, locale 0, the library's help string as
// its name (the libraries have one), flags 0 (none set).
std::vector<RegistryRow> TypeLibraryRows(const ComponentIdentity& c, std::string_view syskind) {
  const std::string libid = c.library.toString();
  const std::string version = Hex(c.versionMajor) + "." + Hex(c.versionMinor);
  const std::string lib = "TypeLib\\" + libid + "\\" + version;
  const std::string iface = "Interface\\" + c.iface.toString();
  const std::string name(c.libraryHelpString.empty() ? c.libraryName : c.libraryHelpString);
  return {
      {lib, {}, name},
      {lib + "\\FLAGS", {}, "0"},
      {lib + "\\0\\" + std::string(syskind), {}, "<module>"},
      {lib + "\\HELPDIR", {}, "<folder>"},
      {iface, {}, std::string(kInterfaceName)},
      {iface + "\\ProxyStubClsid", {}, std::string(kAutomationProxy)},
      {iface + "\\ProxyStubClsid32", {}, std::string(kAutomationProxy)},
      {iface + "\\TypeLib", {}, libid},
      {iface + "\\TypeLib", "Version", version},
  };
}

void Print(std::string_view stem, const std::vector<RegistryRow>& rows) {
  for (const RegistryRow& row : rows) {
    std::printf("%.*s\t%s\t%s\t%s\n", static_cast<int>(stem.size()), stem.data(), row.key.c_str(),
                row.valueName.c_str(), row.value.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view syskind = argc == 2 ? argv[1] : "";
  if (syskind != "win32" && syskind != "win64") {
    std::fprintf(stderr, "usage: qzmsirows <win32|win64>\n");
    return 2;
  }
  for (const ComponentIdentity* c : qz::AllComponents()) {
    Print(c->fileStem, qz::com::RegistrationRows(*c, "<module>"));
    Print(c->fileStem, TypeLibraryRows(*c, syskind));
  }
  return 0;
}
