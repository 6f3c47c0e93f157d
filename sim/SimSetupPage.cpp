#include "sim/SimSetupPage.h"

namespace qz::sim {

namespace {

class SimSetupPage final : public SetupPage {
 public:
  explicit SimSetupPage(SimSetupPageFactory& owner) : owner_(owner) {}

  Value invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) override {
    if (!NamesEqual(name, "SetDevPageAll")) {
      throw HostError(ErrorKind::MemberMissing, "page has no member " + std::string(name));
    }
    if (args.size() != 3) throw HostError(ErrorKind::BadArgCount, "SetDevPageAll takes three");
    return Value(page("SetDevPageAll", args[0], args[1], args[2]));
  }

  std::int32_t firstMethod(Value& savObj, Value& datObj, Value& parent) override {
    return page("first method", savObj, datObj, parent);
  }

 private:
  std::int32_t page(const char* how, Value& savObj, Value& datObj, Value& parent) {
    owner_.log.calls.push_back({how, savObj, datObj, parent});
    if (owner_.failCall) throw HostError(ErrorKind::HostRaised, "setup page failed");
    if (owner_.leaveDatObj) datObj = *owner_.leaveDatObj;
    if (owner_.leaveParent) parent = *owner_.leaveParent;
    return owner_.result;
  }

  SimSetupPageFactory& owner_;
};

}  // namespace

std::shared_ptr<SetupPage> SimSetupPageFactory::create() {
  if (failCreate) throw HostError(ErrorKind::HostRaised, "setup page component not registered");
  ++log.created;
  return std::make_shared<SimSetupPage>(*this);
}

}  // namespace qz::sim
