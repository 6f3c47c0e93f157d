// A minimal in-process server for the test DLLs: a table of creatable
// classes, their class factories, self-registration and unload counting.
// Windows only; not part of any component.
#pragma once

#include <span>

#include "frame/Guid.h"
#include "frame/com/Errors.h"
#include "frame/com/ExposedObject.h"
#include "frame/com/Module.h"
#include "frame/com/Registry.h"
#include "frame/com/Variant.h"

namespace qz::com::test {

struct TestClass {
  Guid clsid;
  const wchar_t* progId;
  // Creates an instance answering `riid`; may fail (a double that refuses).
  HRESULT (*create)(REFIID riid, void** ppv);
};

// Provided by each test DLL.
std::span<const TestClass> TestClasses();

// Exposes a portable object as a new instance.
HRESULT CreateExposed(ObjectRef object, REFIID riid, void** ppv);

}  // namespace qz::com::test
