#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link/CommandText.h"

namespace qz::devbas {
namespace {

struct CaseRow {
  const char* text;
  const char* upper;
};

TEST(UpperCase, SimpleMappingAcrossScripts) {
  const CaseRow rows[] = {
      {"read(pv1)", "READ(PV1)"},
      {"ı", "I"},            // dotless i to plain I
      {"ς", "Σ"},            // final sigma
      {"ά", "Ά"},            // accented Greek
      {"ǆ", "Ǆ"},            // Latin Extended-B digraph
      {"ǅ", "Ǆ"},            // its title case
      {"ẁ", "Ẁ"},            // Latin Extended Additional
      {"ё", "Ё"},            // Cyrillic
      {"ѡ", "Ѡ"},            // Cyrillic beyond the basic letters
      {"ÿ", "Ÿ"},            // Latin-1 to Latin Extended-A
      {"ａｚ", "ＡＺ"},      // full width
      {"𐐨𐑏", "𐐀𐐧"},          // Deseret, four bytes each
      {"ß", "ß"},            // no one-character uppercase
      {"ΐ", "ΐ"},            // likewise
      {"温度计", "温度计"},  // no case
      {"Ǆ", "Ǆ"},
      {"θερμοκρασίας_1", "ΘΕΡΜΟΚΡΑΣΊΑΣ_1"},
  };
  for (const auto& r : rows) EXPECT_EQ(UpperCase(r.text), r.upper) << r.text;
}

TEST(UpperCase, BytesThatFormNoCharacterPassThrough) {
  const CaseRow rows[] = {
      {"\x80q", "\x80Q"},                        // stray continuation byte
      {"\xC1\xA1", "\xC1\xA1"},                  // "a" spelt in two bytes
      {"\xE0\x81\x81", "\xE0\x81\x81"},          // overlong three bytes
      {"\xED\xA0\x80", "\xED\xA0\x80"},          // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // beyond U+10FFFF
      {"\xF0\x90\x90q", "\xF0\x90\x90Q"},        // "𐐨" cut short
      {"\xD1q", "\xD1Q"},                        // "ё" cut short
      {"q\xD1", "Q\xD1"},                        // cut short by the end
      {"\xFF\xFEz", "\xFF\xFEZ"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(UpperCase(r.text), r.upper) << testing::PrintToString(std::string(r.text));
  }
}

std::string Utf8(std::uint32_t c) {
  std::string s;
  if (c < 0x80U) {
    s += static_cast<char>(c);
  } else if (c < 0x800U) {
    s += static_cast<char>(0xC0U | (c >> 6U));
    s += static_cast<char>(0x80U | (c & 0x3FU));
  } else if (c < 0x10000U) {
    s += static_cast<char>(0xE0U | (c >> 12U));
    s += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
    s += static_cast<char>(0x80U | (c & 0x3FU));
  } else {
    s += static_cast<char>(0xF0U | (c >> 18U));
    s += static_cast<char>(0x80U | ((c >> 12U) & 0x3FU));
    s += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
    s += static_cast<char>(0x80U | (c & 0x3FU));
  }
  return s;
}

// The table built into the library against the database it was built from:
// every code point upper-cases to its field 12, or stays when that is empty.
TEST(UpperCase, EveryCodePointAsTheCharacterDatabaseSays) {
  std::ifstream in(QZ_UNICODE_DATA);
#ifdef _WIN32
  if (!in) GTEST_SKIP() << QZ_UNICODE_DATA << " not reachable from here";
#endif
  ASSERT_TRUE(in) << QZ_UNICODE_DATA;
  std::vector<std::uint32_t> upper(0x110000);
  for (std::uint32_t c = 0; c < upper.size(); ++c) upper[c] = c;
  std::size_t mappings = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string f; std::getline(cells, f, ';');) fields.push_back(f);
    if (fields.size() < 13 || fields[12].empty()) continue;
    upper.at(std::stoul(fields[0], nullptr, 16)) =
        static_cast<std::uint32_t>(std::stoul(fields[12], nullptr, 16));
    ++mappings;
  }
  EXPECT_GT(mappings, 1000U);
  std::size_t wrong = 0;
  for (std::uint32_t c = 0; c < upper.size(); ++c) {
    if (c >= 0xD800U && c <= 0xDFFFU) continue;
    if (UpperCase(Utf8(c)) != Utf8(upper[c]) && ++wrong <= 10) {
      ADD_FAILURE() << "U+" << std::hex << c << " should give U+" << upper[c];
    }
  }
  EXPECT_EQ(wrong, 0U);
}

}  // namespace
}  // namespace qz::devbas
