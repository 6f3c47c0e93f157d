// Configuration members and the fixed 34-channel map of the qz46_phone device.
#include "qz46_phone/Qz46DevObj.h"

#include <array>
#include <string_view>

namespace qz::qz46 {

namespace {

// Texts as the host shows them: the mnemonic left-aligned in five
// characters, then the description. Two alarm texts spell a lower-case l.
constexpr std::array<std::string_view, 3> kValueTexts{"PV值", "SV值", "MV值"};
constexpr std::array<std::string_view, 5> kAlarmTexts{"HlAL报警", "LoAL报警", "dHAl报警",
                                                      "dLAL报警", "orAL报警"};
constexpr std::array<std::string_view, 25> kParameterTexts{
    "HIAL 上限报警", "LoAL 下限报警",   "dHAL 正偏差报警",   "dLAL 负偏差报警", "dF   回差",
    "CtrL 控制方式", "M5   保持参数",   "P    速率参数",     "t    滞后参数",   "Ctl  控制周期",
    "Sn   输入规格", "diP  小数点位置", "diL  下限显示",     "diH  上限显示",   "ALP  报警输出定义",
    "Sc   输入修正", "oP1  主输出规格", "OPL  输出下限",     "OPH  输出上限",   "CF   系统功能定义",
    "波特率",        "通讯地址",        "dL   数字滤波大小", "run  运行参数",   "LOC  参数锁"};

}  // namespace

std::shared_ptr<DevObj> MakeDevObj() {
  return std::make_shared<Qz46DevObj>();
}

std::int32_t Qz46DevObj::InitNewDev(Value& /*savObj*/) {
  DevChannel_ = kChannelCount;
  Setpoint_ = 0;
  InputRange_ = 0;
  DevNumber_ = 1;
  PollIndex = kFirstCode;
  return 0;
}

std::int32_t Qz46DevObj::InitDevSet(Value& /*savObj*/, Value& /*datObj*/) {
  DevNumber_ = 1;
  return 0;
}

std::int32_t Qz46DevObj::GetChlType(Value& dat, Value& msg) {
  // In this order; each array is reached only when its store comes, so a
  // store the host's arrays refuse stops here and reaches the host with
  // everything before it kept.
  auto type = [&](std::size_t i, std::int16_t t) { ArrayOf(dat).store(i, Value(t)); };
  auto text = [&](std::size_t i, std::string_view t) {
    ArrayOf(msg).store(i, Value(std::string(t)));
  };
  type(kStatusChannel, 1);
  text(kStatusChannel, "通讯状态");
  for (std::size_t k = 0; k < kValueTexts.size(); ++k) {
    type(1 + k, 2);
    text(1 + k, kValueTexts[k]);
  }
  for (std::size_t k = 0; k < kAlarmTexts.size(); ++k) type(4 + k, 1);
  for (std::size_t k = 0; k < kAlarmTexts.size(); ++k) text(4 + k, kAlarmTexts[k]);
  for (std::size_t k = 0; k < kParameterTexts.size(); ++k) type(9 + k, 2);
  for (std::size_t k = 0; k < kParameterTexts.size(); ++k) text(9 + k, kParameterTexts[k]);
  return 0;
}

}  // namespace qz::qz46

namespace qz::qz46 {

std::string Qz46DevObj::settingsText() {
  return "DevNumber=" + std::to_string(DevNumber_) + " StrPhone=\"" + Link.phone() +
         "\" Setpoint=" + std::to_string(Setpoint_) + " InputRange=" + std::to_string(InputRange_);
}

}  // namespace qz::qz46
