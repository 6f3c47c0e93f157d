// The in-process server shell shared by the three component DLLs: the
// device object as a dual interface forwarding every member to the portable
// DevObj, its class factory, the module's exports and self-registration.
// Windows only.
#pragma once

#include <memory>

#include "frame/DevObj.h"
#include "frame/SetupPage.h"
#include "frame/com/ComValue.h"

namespace qz::com {

// Provided once by each DLL (frame/com/entries/*.cpp).
const ComponentIdentity& ThisComponent();
std::shared_ptr<DevObj> CreateDevObj();

// Creates the setup page component by its class identifier.
std::shared_ptr<SetupPageFactory> MakeSetupPageFactory();

// A new device object as its IDispatch (AddRef'd), for tests and hosts in
// this module.
HRESULT CreateDevObjDispatch(REFIID riid, void** ppv);

}  // namespace qz::com
