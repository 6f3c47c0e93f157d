// A setup page component double: records what it was handed and can fail on
// creation or on call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/SetupPage.h"

namespace qz::sim {

struct PageCall {
  std::string how;  // "SetDevPageAll" by name, or "first method" bound directly
  Value savObj;
  Value datObj;
  Value parent;
};

// Shared between the factory and the instances it creates, so a test sees
// every instance's calls.
struct PageLog {
  std::size_t created = 0;
  std::vector<PageCall> calls;
};

class SimSetupPageFactory final : public SetupPageFactory {
 public:
  std::shared_ptr<SetupPage> create() override;

  PageLog log;
  bool failCreate = false;  // the component is not installed
  bool failCall = false;    // the page raises inside its method
  std::int32_t result = 0;  // what the page's method answers
  // What the page leaves in the DatObj and parent references, if anything.
  std::optional<Value> leaveDatObj;
  std::optional<Value> leaveParent;
};

}  // namespace qz::sim
