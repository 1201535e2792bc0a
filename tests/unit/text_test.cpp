/*
 * Tests the core text helpers with fixed inputs: blank stripping that also removes Unicode spaces,
 * truthy words, splitting on runs of blanks, strict integer parsing that yields an empty optional
 * on bad input, and UTF-8 checks and repair.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

using namespace quorvane::core;

TEST(Text, StripRemovesAsciiAndUnicodeBlanks) {
  EXPECT_EQ(strip("  a b \t\n"), "a b");
  EXPECT_EQ(strip("\xE3\x80\x80歌\xE3\x80\x80"), "歌");  // U+3000 ideographic space
  EXPECT_EQ(strip(""), "");
  EXPECT_EQ(strip("   "), "");
}

TEST(Text, TruthyValues) {
  struct Case {
    const char* in;
    bool out;
  } cases[] = {{"1", true}, {" Yes ", true}, {"TRUE", true}, {"on", true}, {"2", false}, {"", false}, {"no", false}};
  for (const auto& c : cases) EXPECT_EQ(is_truthy(c.in), c.out) << c.in;
}

TEST(Text, SplitBlanksDropsEmptyPieces) {
  auto parts = split_blanks("   --a    --b=1   ");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "--a");
  EXPECT_EQ(parts[1], "--b=1");
}

TEST(Text, ParseInteger) {
  EXPECT_EQ(parse_integer(" 42 "), 42);
  EXPECT_EQ(parse_integer("-7"), -7);
  EXPECT_EQ(parse_integer("+3"), 3);
  EXPECT_FALSE(parse_integer("4.0"));
  EXPECT_FALSE(parse_integer("abc"));
  EXPECT_FALSE(parse_integer(""));
  EXPECT_FALSE(parse_integer("-"));
  // This value is too large for any 64-bit integer, so the parse must fail instead of wrapping.
  EXPECT_FALSE(parse_integer("99999999999999999999999"));
}

TEST(Text, Utf8LossyReplacesBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8("歌词"));
  // This keeps only the first two of the second character's three bytes, so the string ends inside
  // a multi-byte sequence.
  std::string cut = std::string("歌") + std::string("词").substr(0, 2);
  EXPECT_FALSE(is_valid_utf8(cut));
  // The two leftover bytes become one replacement sequence, not one per byte.
  EXPECT_EQ(utf8_lossy(cut), "歌\xEF\xBF\xBD");
  EXPECT_EQ(utf8_prefix("汽水音乐", 2), "汽水");
  EXPECT_EQ(utf8_length("QQ音乐"), 4u);
}
