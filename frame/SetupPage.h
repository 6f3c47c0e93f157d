// The seam to the setup page component that QzTools opens. The component is
// outside the drivers: the COM shell creates it by class identifier, tests
// and the bench host use a double.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/Dispatch.h"
#include "frame/Guid.h"

namespace qz {

// Identifiers of the setup page component and of its page interface, whose
// first method is SetDevPageAll(SavObj, DatObj, ParentDevice) with a 32-bit
// result, all three arguments by reference.
inline constexpr Guid kSetupPageClass = Guid::Parse("126B1CA9-D343-4C19-A3F1-E12460D80077");
inline constexpr Guid kSetupPageInterface = Guid::Parse("5AC07335-2711-4D32-8C9F-1906C3C2B02B");

// One page instance: callable by name (SetDevPageAll), and through the page
// interface's first method bound directly.
class SetupPage : public Dispatch {
 public:
  // The first method of the page interface. The three values go by
  // reference: what the page leaves in them comes back to the caller.
  virtual std::int32_t firstMethod(Value& savObj, Value& datObj, Value& parent) = 0;
};

class SetupPageFactory {
 public:
  SetupPageFactory() = default;
  SetupPageFactory(const SetupPageFactory&) = delete;
  SetupPageFactory& operator=(const SetupPageFactory&) = delete;
  virtual ~SetupPageFactory() = default;
  // A fresh page instance; raises HostError when the component cannot be created.
  virtual std::shared_ptr<SetupPage> create() = 0;
};

}  // namespace qz
