// Identity and member table of the QzTools component: library, class and
// interface identifiers and the members of `_DevObj` in interface order
// (QzTools has no enumerations). The identifiers were generated once and must
// never change: registered hosts and stored projects refer to them.
#pragma once

#include <array>

#include "frame/DevObj.h"

namespace qz {
namespace qztools_table {

using enum Member;
using enum MemberKind;
using enum TypeCode;

// QzTools spells the channel array `dat`.
inline constexpr std::array kSavDat{ParamDesc{"SavObj", Object}, ParamDesc{"DatObj", Object}};
// Shared by SetDevPage and InitNewDev, just as kSavDat serves InitDevRun and InitDevSet: a change
// here alters both members.
inline constexpr std::array kSav{ParamDesc{"SavObj", Object}};
// `cmd` is Text, matching the `const std::string&` that RunDevCommand takes; the other parameters
// of the device's methods arrive as Value.
inline constexpr std::array kCommand{ParamDesc{"DatObj", Object}, ParamDesc{"cmd", Text}};
inline constexpr std::array kPropertyPage{ParamDesc{"SavObj", Object}, ParamDesc{"DatObj", Object},
                                          ParamDesc{"msg", Variant}, ParamDesc{"Par", Variant}};
inline constexpr std::array kCollect{ParamDesc{"DatF", Variant}, ParamDesc{"dat", Variant},
                                     ParamDesc{"msg", Variant}};
inline constexpr std::array kChlType{ParamDesc{"dat", Variant}, ParamDesc{"msg", Variant}};
// Declared as a span because `std::array` cannot deduce an element type from an empty list.
inline constexpr std::span<const ParamDesc> kNone{};

// The name is the spelling callers use and may differ from the enumerator: DevType is listed as
// "devType". Method identifiers rise in listing order from 0x60030005 to 0x6003000E, while those
// of the properties fall from 0x68030004 to 0x68030000, so a new row cannot simply continue the
// last number.
inline constexpr std::array kMembers{
    MemberEntry{InitDevRun, "InitDevRun", Method, kSavDat, Int32, {}, 0x60030005, {}},
    MemberEntry{RunDevCommand, "RunDevCommand", Method, kCommand, Int32, {}, 0x60030006, {}},
    MemberEntry{
        DevPropertyPage, "DevPropertyPage", Method, kPropertyPage, Int32, {}, 0x60030007, {}},
    MemberEntry{CollectDevDat, "CollectDevDat", Method, kCollect, Int32, {}, 0x60030008, {}},
    MemberEntry{GetDevName, "GetDevName", Method, kNone, Text, {}, 0x60030009, {}},
    MemberEntry{GetDevHelp, "GetDevHelp", Method, kNone, Int32, {}, 0x6003000A, {}},
    MemberEntry{SetDevPage, "SetDevPage", Method, kSav, Int32, {}, 0x6003000B, {}},
    MemberEntry{InitNewDev, "InitNewDev", Method, kSav, Int32, {}, 0x6003000C, {}},
    MemberEntry{InitDevSet, "InitDevSet", Method, kSavDat, Int32, {}, 0x6003000D, {}},
    MemberEntry{GetChlType, "GetChlType", Method, kChlType, Int32, {}, 0x6003000E, {}},
    MemberEntry{DevType, "devType", PropertyGet, kNone, Int32, {}, 0x68030004, "设备类型"},
    MemberEntry{DevStyle, "DevStyle", PropertyGet, kNone, Int32, {}, 0x68030003, "设备类别"},
    MemberEntry{DevChannel, "DevChannel", PropertyGet, kNone, Int32, {}, 0x68030002, "设备通道数"},
    MemberEntry{
        DevIONumber, "DevIONumber", PropertyGet, kNone, Int32, {}, 0x68030001, "IO地址个数"},
    MemberEntry{DevBaseIO, "DevBaseIO", PropertyGet, kNone, Int32, {}, 0x68030000, {}},
};

}  // namespace qztools_table

// QzToolsDevObj hands this object to its DevObj base, and the DLL entry uses it as a template
// argument, so every initializer, the parsed GUIDs included, must stay a constant expression. The
// member table comes last and ties the names above to this component.
inline constexpr ComponentIdentity kQzToolsIdentity{
    "QzTools",
    "QzTools",
    1,
    0,
    "QzToolsPage",
    {},
    "QzTools.DevObj",
    "\\QzTools.hlp",
    Guid::Parse("B39F5DF2-1A45-4F80-BF2A-2A75EF34A7AE"),
    Guid::Parse("302B435B-ED4E-4A22-A20F-9E1B7D6E35F6"),
    Guid::Parse("BF3E328A-EAE2-4F78-B5A9-51B63838D992"),
    {},
    qztools_table::kMembers,
};

}  // namespace qz
