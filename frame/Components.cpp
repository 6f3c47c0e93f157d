// Identity and member tables of the three deliverables. The identifiers were
// generated once and must never change: registered hosts and stored projects
// refer to them.
#include <array>

#include "frame/DevObj.h"

namespace qz {
namespace {

using enum Member;
using enum MemberKind;
using enum TypeCode;

// Parameter lists. QzTools spells the channel array `dat`.
constexpr std::array kSavDat{ParamDesc{"SavObj", Object}, ParamDesc{"DatObj", Object}};
// Shared by SetDevPage and InitNewDev in the three member tables, so an edit here changes six
// entries at once. The member tables hold these lists by reference and not by content, so a list
// has to be declared ahead of the tables that name it.
constexpr std::array kSav{ParamDesc{"SavObj", Object}};
// The order is part of the signature: the data object comes first and the command text second, the
// reverse of kSavDat, where DatObj is the last parameter.
constexpr std::array kCommand{ParamDesc{"DatObj", Object}, ParamDesc{"cmd", Text}};
// Used only by DevPropertyPage, which only the QzTools table has. The two objects come in the same
// order as in kSavDat, followed by two variants.
constexpr std::array kPropertyPage{ParamDesc{"SavObj", Object}, ParamDesc{"DatObj", Object},
                                   ParamDesc{"msg", Variant}, ParamDesc{"Par", Variant}};
// Signature of CollectDevDat for QZ34M and QZ46. Its last two entries are the same pair as
// kChlType, with DatF put in front.
constexpr std::array kCollect{ParamDesc{"DatF", Variant}, ParamDesc{"Dat", Variant},
                              ParamDesc{"msg", Variant}};
// Types and order equal those of kCollect, and only the case of the second name differs. Keep the
// two in step when the signature of CollectDevDat changes, because nothing ties them together in
// code.
constexpr std::array kCollectLower{ParamDesc{"DatF", Variant}, ParamDesc{"dat", Variant},
                                   ParamDesc{"msg", Variant}};
constexpr std::array kChlType{ParamDesc{"Dat", Variant}, ParamDesc{"msg", Variant}};
// Differs from kChlType only in the spelling of the first parameter, so a change to the signature
// of GetChlType has to be made in both lists.
constexpr std::array kChlTypeLower{ParamDesc{"dat", Variant}, ParamDesc{"msg", Variant}};
// Written as a span because std::array cannot deduce an element type from an empty initializer.
// Properties use it too, including the PropertyGetPut ones: the value being assigned is not listed
// as a parameter, its type is the one given in the entry.
constexpr std::span<const ParamDesc> kNone{};

// Help texts shared between the member tables. Methods carry an empty text, and so do a few
// properties such as DevBaseIO.
constexpr std::string_view kHelpDevType = "设备类型";
constexpr std::string_view kHelpDevStyle = "设备类别";
constexpr std::string_view kHelpDevChannel = "设备通道数";
constexpr std::string_view kHelpDevIONumber = "IO地址个数";
constexpr std::string_view kHelpSetpoint = "设置小数点位数";
constexpr std::string_view kHelpInputRange = "输入范围";
// Attached to DevNumber in the QZ46 table only. QZ34M has the same property under the same id but
// leaves its help empty.
constexpr std::string_view kHelpDevNumber = "模块地址";

// The value is the number of decimal places, so d2位小数 is 2. QZ34M and QZ46 share these members,
// yet each wraps them in a dPoint enumeration with a GUID of its own, so an edit here alters both
// types.
constexpr std::array kPointMembers{EnumMember{"d0位小数", 0}, EnumMember{"d1位小数", 1},
                                   EnumMember{"d2位小数", 2}, EnumMember{"d3位小数", 3}};

// Values run from 0 to 10 without gaps. In the names 点 stands for the decimal point, so d0点2_1V is
// the range 0.2 to 1 V, with value 3. The value is what a host passes for InputRange, so
// reordering the entries is harmless but renumbering them changes what a stored number means.
constexpr std::array kQz34mRangeMembers{
    EnumMember{"d热电偶输入", 0}, EnumMember{"d热电阻输入", 1}, EnumMember{"d0_1V", 2},
    EnumMember{"d0点2_1V", 3},    EnumMember{"d0_2点5V", 4},    EnumMember{"d0_5V", 5},
    EnumMember{"d1_5V", 6},       EnumMember{"d0_10V", 7},      EnumMember{"d0_10mV", 8},
    EnumMember{"d0_20mV", 9},     EnumMember{"d4_20mV", 10}};

// Only values 0 and 1 mean the same here as in kQz34mRangeMembers. For example, 5 is 0 to 600 mV
// here but 0 to 5 V there, and 1 to 5 V is 10 here but 6 there. A range number therefore can't be
// carried from one component to the other.
constexpr std::array kQz46RangeMembers{
    EnumMember{"d热电偶输入", 0}, EnumMember{"d热电阻输入", 1}, EnumMember{"d0_20mV", 2},
    EnumMember{"d0_60mV", 3},     EnumMember{"d0_100mV", 4},    EnumMember{"d0_600mV", 5},
    EnumMember{"d±20mV", 6},      EnumMember{"d±100mV", 7},     EnumMember{"d0点2_1V", 8},
    EnumMember{"d0_1V", 9},       EnumMember{"d1_5V", 10},      EnumMember{"d0_5V", 11},
    EnumMember{"d±5", 12}};

// Each name is one below its value: the value is the number of loops polled.
constexpr std::array kLoopMembers{EnumMember{"d0", 1}, EnumMember{"d1", 2}, EnumMember{"d2", 3},
                                  EnumMember{"d3", 4}, EnumMember{"d4", 5}, EnumMember{"d5", 6}};

// ---- QZ34M ----
constexpr std::array kQz34mEnums{
    EnumDesc{"dPoint", Guid::Parse("215A1483-CAF2-44C8-A3B6-96060B092077"), kPointMembers},
    EnumDesc{"dInputRange", Guid::Parse("75D9E627-FE71-4B04-83DD-05D75332888D"),
             kQz34mRangeMembers},
    EnumDesc{"dHuilu", Guid::Parse("2EDAD1A2-7DE3-4626-BCED-300C91F9A615"), kLoopMembers}};

// An entry of type Enum names its enumeration by text, which has to match a name in kQz34mEnums.
// The low parts of the ids form one run across two groups: properties count down from 0x68030007
// to 0x68030000, then methods go on from 0x60030008 to 0x60030010, in hexadecimal, so 0x6003000F
// is followed by 0x60030010. DevNumber stands apart at 0x40030000. The name column is the outward
// name and may differ from the enumerator, as LoopSetting shows.
constexpr std::array kQz34mMembers{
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
    MemberEntry{DevType, "DevType", PropertyGet, kNone, Int32, {}, 0x68030007, kHelpDevType},
    MemberEntry{DevStyle, "DevStyle", PropertyGet, kNone, Int32, {}, 0x68030006, kHelpDevStyle},
    MemberEntry{
        DevChannel, "DevChannel", PropertyGet, kNone, Int32, {}, 0x68030005, kHelpDevChannel},
    MemberEntry{
        DevIONumber, "DevIONumber", PropertyGet, kNone, Int32, {}, 0x68030004, kHelpDevIONumber},
    MemberEntry{DevBaseIO, "DevBaseIO", PropertyGet, kNone, Int32, {}, 0x68030003, {}},
    MemberEntry{Setpoint, "Setpoint", PropertyGetPut, kNone, Enum, "dPoint", 0x68030002,
                kHelpSetpoint},
    MemberEntry{LoopSetting, "设置回路", PropertyGetPut, kNone, Enum, "dHuilu", 0x68030001, {}},
    MemberEntry{InputRange, "InputRange", PropertyGetPut, kNone, Enum, "dInputRange", 0x68030000,
                kHelpInputRange},
};

// ---- qz46_phone (library QZ46) ----
constexpr std::array kQz46Enums{
    EnumDesc{"dPoint", Guid::Parse("EC543F04-4F03-4FE8-B841-A845864BCD9C"), kPointMembers},
    EnumDesc{"dInputRange", Guid::Parse("AB3BFBA4-5F36-4EE2-8357-EC4EE7270970"),
             kQz46RangeMembers}};

// With seven properties in the 0x6803 group instead of eight, the method ids start one lower than
// in QZ34M. The same id can thus mean another member: 0x60030008 is RunDevCommand here and
// InitDevRun there. Code bound to numeric ids must not mix the components. StrPhone takes
// 0x40030001, next to DevNumber, and there is no loop setting.
constexpr std::array kQz46Members{
    MemberEntry{
        DevNumber, "DevNumber", PropertyGetPut, kNone, Int32, {}, 0x40030000, kHelpDevNumber},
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
    MemberEntry{DevType, "DevType", PropertyGet, kNone, Int32, {}, 0x68030006, kHelpDevType},
    MemberEntry{DevStyle, "DevStyle", PropertyGet, kNone, Int32, {}, 0x68030005, kHelpDevStyle},
    MemberEntry{
        DevChannel, "DevChannel", PropertyGet, kNone, Int32, {}, 0x68030004, kHelpDevChannel},
    MemberEntry{
        DevIONumber, "DevIONumber", PropertyGet, kNone, Int32, {}, 0x68030003, kHelpDevIONumber},
    MemberEntry{DevBaseIO, "DevBaseIO", PropertyGet, kNone, Int32, {}, 0x68030002, {}},
    MemberEntry{Setpoint, "Setpoint", PropertyGetPut, kNone, Enum, "dPoint", 0x68030001,
                kHelpSetpoint},
    MemberEntry{InputRange, "InputRange", PropertyGetPut, kNone, Enum, "dInputRange", 0x68030000,
                kHelpInputRange},
};

// ---- QzTools ----
constexpr std::array kQzToolsMembers{
    MemberEntry{InitDevRun, "InitDevRun", Method, kSavDat, Int32, {}, 0x60030005, {}},
    MemberEntry{RunDevCommand, "RunDevCommand", Method, kCommand, Int32, {}, 0x60030006, {}},
    MemberEntry{
        DevPropertyPage, "DevPropertyPage", Method, kPropertyPage, Int32, {}, 0x60030007, {}},
    MemberEntry{CollectDevDat, "CollectDevDat", Method, kCollectLower, Int32, {}, 0x60030008, {}},
    MemberEntry{GetDevName, "GetDevName", Method, kNone, Text, {}, 0x60030009, {}},
    MemberEntry{GetDevHelp, "GetDevHelp", Method, kNone, Int32, {}, 0x6003000A, {}},
    MemberEntry{SetDevPage, "SetDevPage", Method, kSav, Int32, {}, 0x6003000B, {}},
    MemberEntry{InitNewDev, "InitNewDev", Method, kSav, Int32, {}, 0x6003000C, {}},
    MemberEntry{InitDevSet, "InitDevSet", Method, kSavDat, Int32, {}, 0x6003000D, {}},
    MemberEntry{GetChlType, "GetChlType", Method, kChlTypeLower, Int32, {}, 0x6003000E, {}},
    MemberEntry{DevType, "devType", PropertyGet, kNone, Int32, {}, 0x68030004, kHelpDevType},
    MemberEntry{DevStyle, "DevStyle", PropertyGet, kNone, Int32, {}, 0x68030003, kHelpDevStyle},
    MemberEntry{
        DevChannel, "DevChannel", PropertyGet, kNone, Int32, {}, 0x68030002, kHelpDevChannel},
    MemberEntry{
        DevIONumber, "DevIONumber", PropertyGet, kNone, Int32, {}, 0x68030001, kHelpDevIONumber},
    MemberEntry{DevBaseIO, "DevBaseIO", PropertyGet, kNone, Int32, {}, 0x68030000, {}},
};

}  // namespace

// NOLINTNEXTLINE(cert-err58-cpp): built from literals at load; no memory then is fatal anyway
const ComponentIdentity kQz34mIdentity{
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
    kQz34mEnums,
    kQz34mMembers,
};

// NOLINTNEXTLINE(cert-err58-cpp): built from literals at load; no memory then is fatal anyway
const ComponentIdentity kQz46Identity{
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
    kQz46Enums,
    kQz46Members,
};

// NOLINTNEXTLINE(cert-err58-cpp): built from literals at load; no memory then is fatal anyway
const ComponentIdentity kQzToolsIdentity{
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
    kQzToolsMembers,
};

// Hands out a view of pointers to the identity objects themselves, so callers own nothing and can
// compare entries by address.
std::span<const ComponentIdentity* const> AllComponents() {
  // Static, because the returned span refers to this storage after the call ends. The order has to
  // follow the top-level component list. The size is written out: when adding a component raise it
  // together with the list, since a size larger than the number of initializers leaves null
  // pointers at the end, while a smaller one does not compile.
  static const std::array<const ComponentIdentity*, 3> all{&kQz34mIdentity, &kQz46Identity,
                                                           &kQzToolsIdentity};
  // Converts to a span without copying, so repeated calls give views of the same array.
  return all;
}

}  // namespace qz
