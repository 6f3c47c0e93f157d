// The QzTools setup-tool device: reads its setup record at run start,
// registers with its parent device and starts it listening on the telephone
// line; opens the setup page component on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frame/DevObj.h"
#include "frame/SetupPage.h"
#include "qztools/Identity.h"

namespace qz::qztools {

// The largest LastChannel a stored record may give: the channel count
// LastChannel + 1 must still be a 32-bit count. A negative one sizes no
// table (the tables keep what they held) and gives a channel count of 0.
inline constexpr std::int32_t kMaxLastChannel = INT32_MAX - 1;
// The most entries a setup table is sized to (4 MiB each): a record asking
// for more is not sized, as an allocation that failed, and the tables keep
// what they held; the channel count is set all the same.
inline constexpr std::size_t kMaxSetupTableEntries = std::size_t{1} << 20;

class QzToolsDevObj final : public DevObj {
 public:
  explicit QzToolsDevObj(std::shared_ptr<SetupPageFactory> pages)
      : DevObj(kQzToolsIdentity), pages_(std::move(pages)) {}

  std::int32_t DevChannel_ = 0;
  ObjectRef ParentDevice;
  ObjectRef DatObjRef;
  std::int32_t ChildNumber = 0;
  std::int32_t SetupLong1 = 0;
  std::int32_t SetupLong2 = 0;
  std::string SetupText;
  std::string ChildText;
  Int32Array SetupTableA;
  Int32Array SetupTableB;

 protected:
  std::int32_t InitDevRun(Value& savObj, Value& datObj) override;
  std::int32_t RunDevCommand(Value& /*datObj*/, const std::string& /*cmd*/) override { return 0; }
  std::int32_t DevPropertyPage(Value& savObj, Value& datObj, Value& msg, Value& par) override;
  std::int32_t CollectDevDat(Value& /*datF*/, Value& /*dat*/, Value& /*msg*/) override { return 0; }
  std::string GetDevName() override { return "Zenvar_设置工具"; }
  std::int32_t SetDevPage(Value& savObj) override;
  std::int32_t InitNewDev(Value& /*savObj*/) override { return 0; }
  std::int32_t InitDevSet(Value& /*savObj*/, Value& /*datObj*/) override { return 0; }
  std::int32_t GetChlType(Value& /*dat*/, Value& /*msg*/) override { return 0; }
  std::int32_t DevChannel() override { return DevChannel_; }

 private:
  std::shared_ptr<SetupPage> createPage();

  std::shared_ptr<SetupPageFactory> pages_;
};

std::shared_ptr<DevObj> MakeDevObj(std::shared_ptr<SetupPageFactory> pages);

}  // namespace qz::qztools
