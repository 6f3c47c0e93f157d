// The command grammar both instrument drivers share:
//   READ(selector,target1,target2,target3,target4)
//   WRITE(selector,value)
// The text is upper-cased and trimmed first; operands are cut at the first
// commas, the last one runs to the next ")", and text after it is ignored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/Trace.h"
#include "frame/Value.h"

namespace qz::devbas {

enum class CommandHead : std::uint8_t { Read, Write };

// What RunDevCommand answers, the same in both drivers.
inline constexpr std::int32_t kCommandDone = 0;
// A READ that names no parameter the instrument has.
inline constexpr std::int32_t kCommandNoParameter = 1;
// A text SplitCommand refuses.
inline constexpr std::int32_t kCommandUnparsable = 2;
// A WRITE that names no parameter or cannot be sent, or a failed exchange.
inline constexpr std::int32_t kCommandFailed = -1;

// The answer to a command that names no parameter the instrument has.
[[nodiscard]] constexpr std::int32_t CommandRefused(CommandHead head) {
  return head == CommandHead::Read ? kCommandNoParameter : kCommandFailed;
}

struct CommandParts {
  CommandHead head = CommandHead::Read;
  // READ: selector, four targets. WRITE: selector, value (the rest empty).
  std::array<std::string, 5> operands;
  // The text after the closing ")", blanks removed: the interpreters ignore
  // it, a caller that must know what runs can refuse it.
  std::string after;
};

// Upper-cases every character by Unicode's simple uppercase mapping (one
// character for one: "ı" gives "I", "ς" gives "Σ", "ǅ" gives "Ǆ", "𐐨" gives
// "𐐀"); a character without one, Chinese or "ß" for instance, stays as it is.
// Bytes that do not form a well-formed UTF-8 character pass through as they are.
std::string UpperCase(std::string_view text);
// Removes leading and trailing blanks (spaces).
std::string_view TrimBlanks(std::string_view text);

// Splits a command. Returns false for a text the interpreters answer with 2:
// no "(", a head other than READ and WRITE, or separators missing (a READ
// with fewer than four "," or no ")" after the last counted ",").
bool SplitCommand(std::string_view cmd, CommandParts& parts);

// READ results: SetValueFromName(target k, value k) for the four targets in
// order; each store stands alone, so one the host refuses does not stop the
// others.
void StoreReadTargets(const TraceTarget& trace, const Value& datObj, const CommandParts& parts,
                      std::array<Value, 4>& values);

// Whether a whole value can travel in the frame's 16-bit value field without
// turning into another number: -32768..65535 (negatives as two's complement).
[[nodiscard]] bool FitsValueField(double whole);

// The last `count` characters (code points) of a UTF-8 text.
std::string_view LastChars(std::string_view text, std::size_t count);

}  // namespace qz::devbas
