// Identity and member table of the QZ34M component: library, class and
// interface identifiers, enumerations and the members of `_DevObj` in
// interface order. The identifiers were generated once and must never change:
// registered hosts and stored projects refer to them.
#pragma once

#include <array>

#include "frame/DevObj.h"

namespace qz {
namespace qz34m_table {

using enum Member;
using enum MemberKind;
using enum TypeCode;

// Shared by InitDevRun and InitDevSet, so a change here alters both signatures. The order follows
// InitDevRun(savObj, datObj).
inline constexpr std::array kSavDat{ParamDesc{"SavObj", Object}, ParamDesc{"DatObj", Object}};
inline constexpr std::array kSav{ParamDesc{"SavObj", Object}};
// The text parameter is the whole command line: RunDevCommand splits it into READ or WRITE and the
// operands itself.
inline constexpr std::array kCommand{ParamDesc{"DatObj", Object}, ParamDesc{"cmd", Text}};
// Same order as the parameters of CollectDevDat, which leaves the first and third unused and puts
// its readings and status into the second.
inline constexpr std::array kCollect{ParamDesc{"DatF", Variant}, ParamDesc{"Dat", Variant},
                                     ParamDesc{"msg", Variant}};
inline constexpr std::array kChlType{ParamDesc{"Dat", Variant}, ParamDesc{"msg", Variant}};
// A typed empty span, because std::array cannot deduce an element type from no initializers.
// Properties use it as well as methods without arguments.
inline constexpr std::span<const ParamDesc> kNone{};

inline constexpr std::array kPointMembers{EnumMember{"d0位小数", 0}, EnumMember{"d1位小数", 1},
                                          EnumMember{"d2位小数", 2}, EnumMember{"d3位小数", 3}};

// These values are separate from the input specs that decide scaling: PollStep takes those from
// the channels after kInputSpecBlock, so a choice here does not alter its divisor.
inline constexpr std::array kRangeMembers{
    EnumMember{"d热电偶输入", 0}, EnumMember{"d热电阻输入", 1}, EnumMember{"d0_1V", 2},
    EnumMember{"d0点2_1V", 3},    EnumMember{"d0_2点5V", 4},    EnumMember{"d0_5V", 5},
    EnumMember{"d1_5V", 6},       EnumMember{"d0_10V", 7},      EnumMember{"d0_10mV", 8},
    EnumMember{"d0_20mV", 9},     EnumMember{"d4_20mV", 10}};

// Each name is one below its value: the value is the number of loops polled.
inline constexpr std::array kLoopMembers{EnumMember{"d0", 1}, EnumMember{"d1", 2},
                                         EnumMember{"d2", 3}, EnumMember{"d3", 4},
                                         EnumMember{"d4", 5}, EnumMember{"d5", 6}};

// Entries of kMembers refer to these enumerations by name as text, so a renamed one must change
// there too, for instance "dHuilu" in the LoopSetting entry.
inline constexpr std::array kEnums{
    EnumDesc{"dPoint", Guid::Parse("215A1483-CAF2-44C8-A3B6-96060B092077"), kPointMembers},
    EnumDesc{"dInputRange", Guid::Parse("75D9E627-FE71-4B04-83DD-05D75332888D"), kRangeMembers},
    EnumDesc{"dHuilu", Guid::Parse("2EDAD1A2-7DE3-4626-BCED-300C91F9A615"), kLoopMembers}};

// Each entry pairs a Member enumerator with the name exposed for it, and the two can differ, as in
// LoopSetting. The low halves of the ids fall from 7 to 0 over the 0x6803 properties and rise from
// 8 to 0x10 over the methods, so a new member needs a number not yet taken. Entries of type Enum
// also name their enumeration; the others leave that field empty.
inline constexpr std::array kMembers{
    MemberEntry{DevNumber, "DevNumber", PropertyGetPut, kNone, Int32, {}, 0x40030000, {}},
    MemberEntry{InitDevRun, "InitDevRun", Method, kSavDat, Int32, {}, 0x60030008, {}},
    MemberEntry{RunDevCommand, "RunDevCommand", Method, kCommand, Int32, {}, 0x60030009, {}},
    MemberEntry{CollectDevDat, "CollectDevDat", Method, kCollect, Int32, {}, 0x6003000A, {}},
    MemberEntry{GetDevName, "GetDevName", Method, kNone, Text, {}, 0x6003000B, {}},
    MemberEntry{GetDevHelp, "GetDevHelp", Method, kNone, Int32, {}, 0x6003000C, {}},
    MemberEntry{SetDevPage, "SetDevPage", Method, kSav, Int32, {}, 0x6003000D, {}},
    MemberEntry{InitNewDev, "InitNewDev", Method, kSav, Int32, {}, 0x6003000E, {}},
    MemberEntry{InitDevSet, "InitDevSet", Method, kSavDat, Int32, {}, 0x6003000F, {}},
    MemberEntry{GetChlType, "GetChlType", Method, kChlType, Int32, {}, 0x60030010, {}},
    MemberEntry{DevType, "DevType", PropertyGet, kNone, Int32, {}, 0x68030007, "设备类型"},
    MemberEntry{DevStyle, "DevStyle", PropertyGet, kNone, Int32, {}, 0x68030006, "设备类别"},
    MemberEntry{DevChannel, "DevChannel", PropertyGet, kNone, Int32, {}, 0x68030005, "设备通道数"},
    MemberEntry{
        DevIONumber, "DevIONumber", PropertyGet, kNone, Int32, {}, 0x68030004, "IO地址个数"},
    MemberEntry{DevBaseIO, "DevBaseIO", PropertyGet, kNone, Int32, {}, 0x68030003, {}},
    MemberEntry{Setpoint, "Setpoint", PropertyGetPut, kNone, Enum, "dPoint", 0x68030002,
                "设置小数点位数"},
    MemberEntry{LoopSetting, "设置回路", PropertyGetPut, kNone, Enum, "dHuilu", 0x68030001, {}},
    MemberEntry{InputRange, "InputRange", PropertyGetPut, kNone, Enum, "dInputRange", 0x68030000,
                "输入范围"},
};

}  // namespace qz34m_table

// Defined last because it takes in both tables above. The fields are positional and neighbours
// share a type, so two swapped strings or Guids would still compile.
inline constexpr ComponentIdentity kQz34mIdentity{
    "QZ34M",
    "QZ34M",
    1,
    0,
    "QZ34M",
    "QZ34M",
    "QZ34M.DevObj",
    "\\QZ34M.hlp",
    Guid::Parse("A1E382C7-ECE5-460C-8971-4E6EE8FB48FB"),
    Guid::Parse("DBE8F2E9-BB1F-499B-A492-4C893BB77536"),
    Guid::Parse("FD5BD53C-77F3-4744-BCF1-A1B73FE3FCCB"),
    qz34m_table::kEnums,
    qz34m_table::kMembers,
};

}  // namespace qz
