// Identity and member table of the qz46_phone component (library QZ46):
// library, class and interface identifiers, enumerations and the members of
// `_DevObj` in interface order. The identifiers were generated once and must
// never change: registered hosts and stored projects refer to them.
#pragma once

#include <array>

#include "frame/DevObj.h"

namespace qz {
namespace qz46_table {

using enum Member;
using enum MemberKind;
using enum TypeCode;

// Savings object first, data object second, the order of the InitDevRun and InitDevSet overrides,
// which share this list.
inline constexpr std::array kSavDat{ParamDesc{"SavObj", Object}, ParamDesc{"DatObj", Object}};
inline constexpr std::array kSav{ParamDesc{"SavObj", Object}};
inline constexpr std::array kCommand{ParamDesc{"DatObj", Object}, ParamDesc{"cmd", Text}};
// Same order as the parameters of the CollectDevDat override.
inline constexpr std::array kCollect{ParamDesc{"DatF", Variant}, ParamDesc{"Dat", Variant},
                                     ParamDesc{"msg", Variant}};
// GetChlType stores type numbers into the first argument and texts into the second, so swapping
// the two entries would mislabel the arrays for callers.
inline constexpr std::array kChlType{ParamDesc{"Dat", Variant}, ParamDesc{"msg", Variant}};
// Spelled as a typed span because an empty std::array has no element to deduce its type from.
inline constexpr std::span<const ParamDesc> kNone{};

// The value is the number of decimal places and acts as a power of ten: 2 gives a run-start
// divisor of 100 for input range 5. PutSetpoint stores whatever it is given, so code that reads
// Setpoint_ must cope with numbers outside 0..3.
inline constexpr std::array kPointMembers{EnumMember{"d0位小数", 0}, EnumMember{"d1位小数", 1},
                                          EnumMember{"d2位小数", 2}, EnumMember{"d3位小数", 3}};

// Values 0 and 1 start a run with divisor 10 whatever the decimal places are. This is the
// configured range; the input specification read from the instrument is a separate number, kept in
// InputSpec.
inline constexpr std::array kRangeMembers{
    EnumMember{"d热电偶输入", 0}, EnumMember{"d热电阻输入", 1}, EnumMember{"d0_20mV", 2},
    EnumMember{"d0_60mV", 3},     EnumMember{"d0_100mV", 4},    EnumMember{"d0_600mV", 5},
    EnumMember{"d±20mV", 6},      EnumMember{"d±100mV", 7},     EnumMember{"d0点2_1V", 8},
    EnumMember{"d0_1V", 9},       EnumMember{"d1_5V", 10},      EnumMember{"d0_5V", 11},
    EnumMember{"d±5", 12}};

// The Setpoint and InputRange rows of kMembers refer to these enumerations by name, so a rename
// has to be made in both places.
inline constexpr std::array kEnums{
    EnumDesc{"dPoint", Guid::Parse("EC543F04-4F03-4FE8-B841-A845864BCD9C"), kPointMembers},
    EnumDesc{"dInputRange", Guid::Parse("AB3BFBA4-5F36-4EE2-8357-EC4EE7270970"), kRangeMembers}};

// Do not work out a row's hexadecimal number from its position: the methods count up from
// 0x60030007, while the rows from DevType to InputRange count down from 0x68030006 to 0x68030000.
// Members such as GetDevHelp and DevType have no override in Qz46DevObj, so the base class answers
// them.
inline constexpr std::array kMembers{
    MemberEntry{DevNumber, "DevNumber", PropertyGetPut, kNone, Int32, {}, 0x40030000, "模块地址"},
    MemberEntry{StrPhone, "StrPhone", PropertyGetPut, kNone, Text, {}, 0x40030001, {}},
    MemberEntry{InitDevRun, "InitDevRun", Method, kSavDat, Int32, {}, 0x60030007, {}},
    MemberEntry{RunDevCommand, "RunDevCommand", Method, kCommand, Int32, {}, 0x60030008, {}},
    MemberEntry{CollectDevDat, "CollectDevDat", Method, kCollect, Int32, {}, 0x60030009, {}},
    MemberEntry{GetDevName, "GetDevName", Method, kNone, Text, {}, 0x6003000A, {}},
    MemberEntry{GetDevHelp, "GetDevHelp", Method, kNone, Int32, {}, 0x6003000B, {}},
    MemberEntry{SetDevPage, "SetDevPage", Method, kSav, Int32, {}, 0x6003000C, {}},
    MemberEntry{InitNewDev, "InitNewDev", Method, kSav, Int32, {}, 0x6003000D, {}},
    MemberEntry{InitDevSet, "InitDevSet", Method, kSavDat, Int32, {}, 0x6003000E, {}},
    MemberEntry{GetChlType, "GetChlType", Method, kChlType, Int32, {}, 0x6003000F, {}},
    MemberEntry{DevType, "DevType", PropertyGet, kNone, Int32, {}, 0x68030006, "设备类型"},
    MemberEntry{DevStyle, "DevStyle", PropertyGet, kNone, Int32, {}, 0x68030005, "设备类别"},
    MemberEntry{DevChannel, "DevChannel", PropertyGet, kNone, Int32, {}, 0x68030004, "设备通道数"},
    MemberEntry{
        DevIONumber, "DevIONumber", PropertyGet, kNone, Int32, {}, 0x68030003, "IO地址个数"},
    MemberEntry{DevBaseIO, "DevBaseIO", PropertyGet, kNone, Int32, {}, 0x68030002, {}},
    MemberEntry{Setpoint, "Setpoint", PropertyGetPut, kNone, Enum, "dPoint", 0x68030001,
                "设置小数点位数"},
    MemberEntry{InputRange, "InputRange", PropertyGetPut, kNone, Enum, "dInputRange", 0x68030000,
                "输入范围"},
};

}  // namespace qz46_table

// Has to stay a constant expression, since Entry.cpp passes it as a template argument; the
// Qz46DevObj constructor hands the same object to its base. It stands after qz46_table because it
// takes in the tables defined there.
inline constexpr ComponentIdentity kQz46Identity{
    "QZ46",
    "qz46_phone",
    2,
    0,
    "QZ46",
    "QZ46",
    "QZ46.DevObj",
    "\\QZ46.hlp",
    Guid::Parse("B07B60B0-036B-45D2-828A-885B352EB280"),
    Guid::Parse("E2EB9986-B8F0-4852-AF3B-91725E258584"),
    Guid::Parse("033BABB4-1E2D-43E8-B7D9-34796DF9DBB8"),
    qz46_table::kEnums,
    qz46_table::kMembers,
};

}  // namespace qz
