// Configuration members and the channel map of the QZ34M device object.
#include "qz34m/Qz34mDevObj.h"

#include <algorithm>
#include <string>

namespace qz::qz34m {

namespace {

constexpr std::string_view kNotInUse = "未使用";

struct BlockText {
  std::string_view prefix;
  std::string_view suffix;  // after the loop number when the loop is polled
};

// Texts of the ten per-loop blocks, in block-offset order.
constexpr std::array<BlockText, 10> kBlockTexts{{{"回路", "PV值"},
                                                 {"H.AL(", ")"},
                                                 {"L.oA(", ")"},
                                                 {"dF(", ")"},
                                                 {"Sn-34(", ")"},
                                                 {"Sn-1(", ")"},
                                                 {"diL(", ")"},
                                                 {"diH(", ")"},
                                                 {"ALP(", ")"},
                                                 {"Sn-2(", ")"}}};

constexpr std::array<std::string_view, 5> kInstrumentWide{"Cn", "bAud", "Addr", "nonc", "Loc"};

std::string BlockLabel(std::size_t block, int loop, bool polled) {
  const BlockText& t = kBlockTexts[block];
  std::string label(t.prefix);
  label += std::to_string(loop);
  if (block == 0) {
    label += polled ? t.suffix : kNotInUse;  // "回路" L "PV值" / "回路" L "未使用"
  } else {
    label += t.suffix;
    if (!polled) label += kNotInUse;
  }
  return label;
}

}  // namespace

int PolledLoops(std::int16_t loopCount) {
  return std::clamp<int>(loopCount, 0, kMaxLoops);
}

std::shared_ptr<DevObj> MakeDevObj() {
  return std::make_shared<Qz34mDevObj>();
}

void Qz34mDevObj::PutLoopSetting(std::int32_t value) {
  LoopCount = ToInt16(Value(value));
}

std::int32_t Qz34mDevObj::InitNewDev(Value& /*savObj*/) {
  DevChannel_ = kChannelCount;
  Setpoint_ = 0;
  InputRange_ = 0;
  DevNumber_ = 1;
  LoopCount = kMaxLoops;
  return 0;
}

std::int32_t Qz34mDevObj::InitDevSet(Value& /*savObj*/, Value& /*datObj*/) {
  DevNumber_ = 1;
  LoopCount = kMaxLoops;
  return 0;
}

std::int32_t Qz34mDevObj::GetChlType(Value& dat, Value& msg) {
  ValueArray& types = ArrayOf(dat);
  ValueArray& texts = ArrayOf(msg);
  // Each entry is written once, in this order; a store past the end of the
  // host's arrays stops here and reaches the host.
  auto put = [&](int index, std::int16_t type, std::string text) {
    const auto i = static_cast<std::size_t>(index);
    types.store(i, Value(type));
    texts.store(i, Value(std::move(text)));
  };
  put(0, 1, "通讯状态");
  const int polled = PolledLoops(LoopCount);
  for (int loop = 1; loop <= kMaxLoops; ++loop) {
    for (std::size_t b = 0; b < kBlockOffsets.size(); ++b) {
      put(kBlockOffsets[b] + loop, 2, BlockLabel(b, loop, loop <= polled));
    }
  }
  for (std::size_t k = 0; k < kInstrumentWide.size(); ++k) {
    put(61 + static_cast<int>(k), 2, std::string(kInstrumentWide[k]));
  }
  return 0;
}

}  // namespace qz::qz34m
