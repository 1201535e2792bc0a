/*
 * Tests the lyric matching library end to end. It covers decoding of HTML character references;
 * cleaning away LRC markup, credits, headings and rights notices; and the significant-text
 * normalisation the comparisons rest on. It also covers query validity, search line choice,
 * fragment matching with excerpts, longest-common-run coverage figures, the evidence a collector
 * writes into its raw payload, and resistance to random bytes. Where an independent reference
 * exists, results are compared with it: Python's html.unescape and str.casefold run through
 * run_python, and a quadratic longest common substring. The Python-based tests are skipped when
 * /usr/bin/python3 is missing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "collectors/lyric_evidence.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "matching/lyrics.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
using namespace quorvane::matching;

namespace {

// Reads a file as raw bytes; a missing file gives an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks the same fixed interpreter path that run_python and the skip conditions use.
bool have_python() { return std::filesystem::exists("/usr/bin/python3"); }

// Runs a Python script that reads `input` (JSON) from in.json and writes
// out.json; returns the parsed output.
Json run_python(const quorvane::testing::TempDir& dir, const std::string& script, const Json& input) {
  auto script_path = dir.path() / "check.py";
  {
    // Both streams are temporaries, so each file is flushed and closed at the end of its own
    // statement, before Python is started.
    std::ofstream(script_path) << script;
    std::ofstream(dir.path() / "in.json") << core::dump_json(input);
  }
  std::string cmd = "/usr/bin/python3 '" + script_path.string() + "' '" + dir.path().string() + "'";
  int rc = std::system(cmd.c_str());
  // A failing script is recorded but parsing is still attempted, so the test reports the failure
  // instead of stopping here.
  EXPECT_EQ(rc, 0) << cmd;
  return core::parse_json(read_all(dir.path() / "out.json"));
}

}  // namespace

// ---------------------------------------------------------------------------
// Character references

TEST(HtmlReferences, DecodesNamedNumericAndLegacyForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Tom &amp; Jerry &#39;hi&#39; &#x4F60;&#20320;", "Tom & Jerry 'hi' 你你"},
      {"&ampfoo;", "&foo;"},                           // legacy name as the longest prefix
      {"&notin &notit;", "\xC2\xACin \xC2\xACit;"},    // "notin" needs ";", "not" does not
      {"&#0;&#128;&#x110000;&#xD800;&#1;", "\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#;&#x;&;& &unknown;", "&#;&#x;&;& &unknown;"},  // not references: kept as text
      {"&AMP&lt&LT;", "&<<"},
      {"&#65&#x42c", "A\xD0\xAC"},
      {"no references", "no references"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},  // far beyond the code space
  };
  // Legacy names such as amp decode even without a semicolon, taking the longest known prefix;
  // notin needs its semicolon, so without one the shorter not is decoded and the rest stays as
  // text. Malformed or unknown references are kept unchanged.
  for (const auto& c : cases) EXPECT_EQ(decode_html_references(c.in), c.out) << c.in;
}

// Every name of the HTML5 table decodes as Python's html.unescape decodes it,
// with and without the terminator and with text after it.
TEST(HtmlReferences, AgreesWithPythonOnTheWholeNamedTable) {
  if (!have_python()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  quorvane::testing::TempDir dir;
  const std::string script = R"PY(
import html, html.entities, json, sys, os
d = sys.argv[1]
extra = json.load(open(os.path.join(d, 'in.json'), encoding='utf-8'))
cases = []
for name in html.entities.html5:
    for s in ('&' + name, '&' + name + 'x', 'a&' + name + ';b', '&' + name.upper()):
        cases.append(s)
cases += extra
json.dump([[s, html.unescape(s)] for s in cases], open(os.path.join(d, 'out.json'), 'w', encoding='utf-8'),
          ensure_ascii=False)
)PY";
  // Extra cases cover astral references with and without a semicolon, nested-looking text, an
  // uppercase hex marker, an overlong unknown name, non-ASCII after the ampersand and control or
  // noncharacter code points.
  Json extra = Json::array({"&#x1F600;&#128512", "&amp;amp;", "&&&;", "&#X41;", "&#x41x", "&abcdefghijklmnopqrstuvwxyz0123456789;",
                            "&\xE6\xAD\x8C;", "&lt\xE6\xAD\x8C", "&#12;&#x0d;&#x9f;&#xfffe;", "&;amp;"});
  Json pairs = run_python(dir, script, extra);
  // Each name of the table yields four cases, so fewer pairs than four per name would mean
  // Python's output was cut short.
  ASSERT_GT(pairs.size(), 4u * 2231u);
  size_t mismatches = 0;
  for (const auto& pair : pairs) {
    std::string in = pair[0].get<std::string>();
    std::string expected = pair[1].get<std::string>();
    std::string got = decode_html_references(in);
    // Only the first ten mismatches are printed to keep the output readable, but every mismatch is
    // counted.
    if (got != expected && ++mismatches <= 10) ADD_FAILURE() << "input " << in << " got " << got << " want " << expected;
  }
  EXPECT_EQ(mismatches, 0u);
}

// ---------------------------------------------------------------------------
// Cleaning

TEST(CleanLyrics, DropsMarkupCreditsHeadingsAndNotices) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"lrc tags and word timing",
       "[ti:歌名]\n[ar:歌手]\n[00:01.00]第一句歌词\n[00:02.00]\n[00:03.00]<00:03.10>第<00:03.20>二句", "第一句歌词\n第二句"},
      {"credit lines with either colon", "作词：张三\n作曲:李四\nProducer: X\n真正的歌词", "真正的歌词"},
      {"spoken line with a colon", "他说:走吧\n我们走吧", "我们走吧"},
      {"section headings", "Chorus 2\nPRE-CHORUS\npre chorus\nprechorus3\nVerse1\nHook\nIntro\nOutro\nBridge 12\n啦啦啦",
       "啦啦啦"},
      {"a lyric that only contains the word chorus", "sing the chorus again\nchorus line", "sing the chorus again\nchorus line"},
      {"rights notices", "未经许可不得翻唱\n未经著作权人书面许可\n未经版权方同意而许可\n本歌曲版权所有\n版权声明\n不得翻录\n不得使用\n未经历风雨",
       "未经历风雨"},
      {"holder without permission word is kept", "未经著作权人", "未经著作权人"},
      {"line endings and blanks", "  一  \r\n\r二\r三\n\n\xE3\x80\x80四\xE2\x80\x8B ", "一\n二\n三\n四"},
      {"zero width space only", "\xE2\x80\x8B\n五", "五"},
      {"character references decoded first", "Tom &amp; Jerry\n&lt;b&gt;粗&lt;/b&gt;\n&#x4F60;好", "Tom & Jerry\n粗\n你好"},
      {"unclosed bracket stays", "[未闭合 歌词", "[未闭合 歌词"},
      {"colon from a reference", "a&#58;b\nkeep", "keep"},
      {"empty", "", ""},
  };
  // These cases show that any line containing a colon is dropped, spoken text included, and that
  // headings are dropped in several spellings while a lyric merely containing chorus stays. Notice
  // lines go only when they hold a permission phrase. References are decoded before tags are
  // stripped, so a decoded <b> tag is removed and a decoded colon drops its line.
  for (const auto& c : cases) EXPECT_EQ(clean_lyrics(c.in), c.out) << c.name;
}

TEST(CleanLyrics, InvalidUtf8IsReplacedNotFatal) {
  std::string bad = "好\xFF\xFE歌";
  std::string cleaned = clean_lyrics(bad);
  // Cleaning turns each invalid byte into a three-byte replacement sequence, while normalisation
  // then drops those sequences as not significant, leaving only the two ideographs.
  EXPECT_EQ(cleaned, "好\xEF\xBF\xBD\xEF\xBF\xBD歌");
  EXPECT_EQ(normalize_lyrics(bad), "好歌");
}

TEST(SignificantText, CaseFoldsAndKeepsOnlyDigitsLettersAndIdeographs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello, 世界! 123", "hello世界123"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2", ""},                  // full-width letters are not ASCII
      {"Stra\xC3\x9F" "e \xE2\x84\xAA", "strassek"},    // sharp s and Kelvin sign fold to ASCII
      {"\xEF\xAC\x80" "x \xC4\xB0", "ffxi"},            // ligature ff, capital I with dot
      {"caf\xC3\xA9 \xCE\xA9 \xE3\x81\x82 \xE3\x90\x80", "caf"},  // accents, Greek, kana, ext-A dropped
      {"一\n二", "一二"},
  };
  // Normalisation case-folds, then keeps only ASCII digits and letters and ideographs from the
  // basic block; letters that fold to ASCII therefore survive, while other scripts vanish.
  for (const auto& c : cases) EXPECT_EQ(normalize_lyrics(c.in), c.out) << c.in;
}

TEST(SignificantText, AgreesWithPythonCaseFoldOnAwkwardCharacters) {
  if (!have_python()) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  quorvane::testing::TempDir dir;
  // A character range whose case folding is not the identity, together with
  // ASCII and ideographs; each line is checked separately.
  std::vector<std::string> lines;
  std::string line;
  // Walks code points 0xA0 to 0x21FF, a range with many non-trivial case foldings, putting an
  // ASCII A after each so adjacent characters never merge in folding.
  for (char32_t cp = 0xA0; cp < 0x2200; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string utf8;
    // Encode through the library's own output path is circular; build by hand.
    if (cp < 0x800) {
      // Two bytes cover code points below 0x800 and three bytes the rest; three is enough because
      // the range stays below 0x10000.
      utf8.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    line += utf8 + "A";
    // Lines are cut just past 200 bytes and end with an ideograph, a letter and a digit so every
    // kept class appears; the last partial line goes in without that tail.
    if (line.size() > 200) {
      lines.push_back(line + "歌Z9");
      line.clear();
    }
  }
  lines.push_back(line);
  const std::string script = R"PY(
import json, sys, os
d = sys.argv[1]
lines = json.load(open(os.path.join(d, 'in.json'), encoding='utf-8'))
def sig(s):
    return ''.join(c for c in s.casefold() if ('0' <= c <= '9') or ('a' <= c <= 'z') or ('A' <= c <= 'Z') or ('\u4e00' <= c <= '\u9fff'))
json.dump([sig(s) for s in lines], open(os.path.join(d, 'out.json'), 'w', encoding='utf-8'), ensure_ascii=False)
)PY";
  Json input = Json::array();
  for (const auto& l : lines) input.push_back(l);
  Json out = run_python(dir, script, input);
  ASSERT_EQ(out.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::u32string got = significant_codepoints(lines[i]);
    std::string got_utf8;
    // Re-encoding needs only the one-byte and three-byte forms, because every kept code point is
    // ASCII or an ideograph between U+4E00 and U+9FFF.
    for (char32_t c : got) {
      if (c < 0x80) {
        got_utf8.push_back(static_cast<char>(c));
      } else {
        got_utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
        got_utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        got_utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    EXPECT_EQ(got_utf8, out[i].get<std::string>()) << "line " << i;
  }
}

// ---------------------------------------------------------------------------
// Validity and search lines

TEST(LyricValidity, FragmentAndReferenceLengths) {
  // An empty or blank fragment counts as valid; otherwise at least four significant characters are
  // needed, and punctuation does not count, so three ideographs with commas still fail.
  EXPECT_TRUE(lyric_query_is_valid(""));
  EXPECT_TRUE(lyric_query_is_valid("   "));
  EXPECT_FALSE(lyric_query_is_valid("一二三"));
  EXPECT_FALSE(lyric_query_is_valid("一，二。三！"));
  EXPECT_TRUE(lyric_query_is_valid("一二三四"));
  EXPECT_TRUE(lyric_query_is_valid("abcd"));
  EXPECT_TRUE(reference_lyrics_is_valid(""));
  // A reference must be empty or hold at least 20 significant characters; the line break is not
  // counted, giving 10 + 9 = 19 here.
  EXPECT_FALSE(reference_lyrics_is_valid("一二三四五六七八九十\n一二三四五六七八九"));  // 19
  EXPECT_TRUE(reference_lyrics_is_valid("一二三四五六七八九十\n一二三四五六七八九十"));  // 20
}

TEST(LyricSearchQuery, PrefersTheLongestLineOfEightToFortyCharacters) {
  std::string reference =
      "[00:00.00]作词：某人\n"
      "短句\n"
      "这是一句八个字的歌\n"                        // 9 significant
      "这一句比上一句更长一点点的歌词\n"            // 15
      "另一句同样长度十五个字的歌词啊\n"            // 15, later: loses the tie
      "这句太长了这句太长了这句太长了这句太长了这句太长了这句太长了这句太长了这句太长了一\n";  // 41
  // Candidate lines have 8 to 40 significant characters after cleaning, so the 41-character line
  // and the short line are out. The longest remaining line wins, and the earlier line wins a tie.
  EXPECT_EQ(lyric_search_query(reference), "这一句比上一句更长一点点的歌词");
}

TEST(LyricSearchQuery, FallsBackToTheFirst24SignificantCharacters) {
  // Every line has fewer than 8 significant characters.
  std::string reference = "一二三四五六七\nabc def g\n八九十，一二三\n四五六七八九十\n甲乙丙丁";
  // Without a candidate, significant characters are joined across lines and cut at 24: 7 + 7 from
  // the first two lines, 6 from the third and 4 from the fourth make 24.
  EXPECT_EQ(lyric_search_query(reference), "一二三四五六七abcdefg八九十一二三四五六七");
  EXPECT_EQ(lyric_search_query(""), "");
}

TEST(LyricSearchQuery, CutsTheChosenLineToEightyCharacters) {
  // 40 significant characters spread over a long line with punctuation.
  std::string line;
  for (int i = 0; i < 40; ++i) line += "字，";
  std::string reference = line + "\n";
  // The chosen line comes back in its cleaned form with punctuation, limited to 80 characters; 40
  // ideograph-comma pairs are exactly 80, so nothing is cut.
  std::string q = lyric_search_query(reference);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "字，";  // exactly 80 characters
  EXPECT_EQ(q, expected);
  // 43 significant characters: no candidate line, so the first 24 of them.
  std::string first24;
  for (int i = 0; i < 24; ++i) first24 += "字";
  // Three more characters make 43 significant ones, past the 40 limit, so the fallback takes the
  // first 24.
  EXPECT_EQ(lyric_search_query(line + "多出来"), first24);
}

TEST(LyricSearchQueries, FragmentFirstThenBeginningMiddleAndEnd) {
  std::string reference =
      "第一句是这首歌的开头\n"
      "第二句是这首歌的中间\n"
      "第三句是这首歌的中心\n"
      "第四句是这首歌的后段\n"
      "第五句是这首歌的结尾\n";
  // The fragment equals the first line after normalisation: it is kept once.
  auto queries = lyric_search_queries(reference, "  第一句，是这首歌的开头！ ");
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0], "第一句，是这首歌的开头！");
  EXPECT_EQ(queries[1], "第三句是这首歌的中心");
  EXPECT_EQ(queries[2], "第五句是这首歌的结尾");

  auto without = lyric_search_queries(reference);
  ASSERT_EQ(without.size(), 3u);
  EXPECT_EQ(without[0], "第一句是这首歌的开头");

  // The third argument caps how many queries come back; zero or a negative value gives none, and 2
  // keeps the fragment plus the first line.
  EXPECT_TRUE(lyric_search_queries(reference, "x", 0).empty());
  EXPECT_TRUE(lyric_search_queries(reference, "x", -3).empty());
  auto two = lyric_search_queries(reference, "另一个片段的歌词", 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], "另一个片段的歌词");
  EXPECT_EQ(two[1], "第一句是这首歌的开头");
}

TEST(LyricSearchQueries, WithoutCandidateLinesUsesTheSearchQuery) {
  auto queries = lyric_search_queries("短\n也短\n还是很短", "");
  ASSERT_EQ(queries.size(), 1u);
  // No line reaches 8 significant characters, so the one query is the fallback join of all
  // significant text; empty or punctuation-only input gives no query.
  EXPECT_EQ(queries[0], "短也短还是很短");
  EXPECT_TRUE(lyric_search_queries("", "").empty());
  EXPECT_TRUE(lyric_search_queries("   ", "，，").empty());
}

TEST(LyricSearchQueries, OneLineReferenceGivesOneQuery) {
  auto queries = lyric_search_queries("只有这一句歌词而已呀", "");
  // The first, middle and last line are the same here, and duplicates are removed.
  ASSERT_EQ(queries.size(), 1u);  // first, middle and last are the same line
  EXPECT_EQ(queries[0], "只有这一句歌词而已呀");
}

// ---------------------------------------------------------------------------
// Fragment test and excerpt

TEST(LyricQueryMatches, ComparesSignificantText) {
  std::string lyrics = "[00:01]Hello,  World\n我爱你 中国\n";
  // Matching compares significant text of the cleaned lyrics, so the LRC tag, case, spaces and
  // punctuation are ignored. Line breaks are crossed, and a fragment with no significant text
  // never matches.
  EXPECT_TRUE(lyric_query_matches(lyrics, "helloworld"));
  EXPECT_TRUE(lyric_query_matches(lyrics, "world我爱"));  // across a line break
  EXPECT_TRUE(lyric_query_matches(lyrics, "爱你，中国"));
  EXPECT_FALSE(lyric_query_matches(lyrics, "我恨你"));
  EXPECT_FALSE(lyric_query_matches(lyrics, "，，"));
  EXPECT_FALSE(lyric_query_matches("", "hello"));
}

TEST(LyricMatchExcerpt, LinesAroundTheMatchOrSignificantWindow) {
  std::string lyrics = "第一行\n第二行有爱\n第三行\n第四行";
  // An excerpt joins the matching line with its neighbours using " / "; the first and last lines
  // have only one neighbour, and a limit of 5 cuts the text to five characters.
  EXPECT_EQ(lyric_match_excerpt(lyrics, "二行有"), "第一行 / 第二行有爱 / 第三行");
  EXPECT_EQ(lyric_match_excerpt(lyrics, "第一行"), "第一行 / 第二行有爱");
  EXPECT_EQ(lyric_match_excerpt(lyrics, "第四行"), "第三行 / 第四行");
  EXPECT_EQ(lyric_match_excerpt(lyrics, "二行有", 5), "第一行 /");
  // Across lines: a window of the significant text starting up to 24 before.
  EXPECT_EQ(lyric_match_excerpt(lyrics, "有爱第三"), "第一行第二行有爱第三行第四行");
  std::string long_text = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十\n目标";
  // The match starts at index 29 of the significant text, so the window starts at 29 − 24 = 5, the
  // sixth character, and the limit keeps 10 characters.
  EXPECT_EQ(lyric_match_excerpt(long_text, "十目标", 10), "六七八九十一二三四五");
  EXPECT_EQ(lyric_match_excerpt(lyrics, "没有"), "");
  EXPECT_EQ(lyric_match_excerpt("", "第一"), "");
  EXPECT_EQ(lyric_match_excerpt(lyrics, "!!"), "");
}

// ---------------------------------------------------------------------------
// Coverage

namespace {

// Classic dynamic programming for the longest common substring in O(|a|·|b|), keeping two rolling
// rows. cur[j] resets to 0 on a mismatch, and cur[0] stays 0 for every row.
size_t brute_force_lcs(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  size_t best = 0;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
      best = std::max(best, cur[j]);
    }
    std::swap(prev, cur);
  }
  return best;
}

}  // namespace

TEST(LongestCommonRun, MatchesQuadraticReferenceOnRandomTexts) {
  // The fixed seed makes the rounds repeatable. Alphabets of one to five letters give many
  // repeated runs, which stress the fast method.
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    int alphabet = 1 + static_cast<int>(rng() % 5);
    size_t la = rng() % 60;
    size_t lb = rng() % 60;
    std::u32string a, b;
    for (size_t i = 0; i < la; ++i) a.push_back(U'a' + rng() % alphabet);
    for (size_t i = 0; i < lb; ++i) b.push_back(U'a' + rng() % alphabet);
    // Sometimes plant a long shared piece.
    if (round % 3 == 0 && la > 10 && lb > 10) b.replace(lb / 3, 8, a.substr(la / 2, 8));
    ASSERT_EQ(longest_common_substring_length(a, b), brute_force_lcs(a, b)) << "round " << round;
  }
}

TEST(LongestCommonRun, LargeAlphabetAndRepetitiveTexts) {
  std::u32string a, b;
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) a.push_back(c);
  // b holds a 1500-character run of a and a separate 200-character prefix, with zz between them so
  // the two pieces cannot join into a longer run.
  b = a.substr(1000, 1500) + U"zz" + a.substr(0, 200);
  EXPECT_EQ(longest_common_substring_length(a, b), 1500u);
  std::u32string same(5000, U'a');
  // A single repeated letter is the most repetitive input possible; the answer is the full length,
  // 5000.
  EXPECT_EQ(longest_common_substring_length(same, same), 5000u);
  EXPECT_EQ(longest_common_substring_length(same, U"b"), 0u);
  EXPECT_EQ(longest_common_substring_length(U"", same), 0u);
}

TEST(LyricCoverage, ChorusCountedOnceAndTwoConsecutiveLinesAreSubstantial) {
  std::string reference =
      "第一段的第一句歌词\n第一段的第二句歌词\n"
      "副歌第一句我们一起唱\n副歌第二句我们一起跳\n"
      "第二段的第一句歌词\n"
      "副歌第一句我们一起唱\n副歌第二句我们一起跳\n"
      "尾声的一句歌词\n"
      "副歌第一句我们一起唱\n副歌第二句我们一起跳\n";
  std::string two_lines = "别的歌词完全不同\n第一段的第一句歌词\n第一段的第二句歌词\n又是别的";
  LyricCoverage c = lyric_coverage(reference, two_lines);
  // Ten reference lines hold only six distinct ones, because the two chorus lines appear three
  // times.
  EXPECT_EQ(c.reference_lines, 6);  // the chorus lines count once
  EXPECT_EQ(c.matched_lines, 2);
  // 2 of 6 lines is 33.3 percent; 18 matched characters are the two consecutive lines of 9
  // significant characters each.
  EXPECT_DOUBLE_EQ(c.line_percent, 33.3);
  EXPECT_EQ(c.matched_chars, 18);
  // reference_chars counts every significant character of the whole reference, repeats included;
  // each ideograph is three UTF-8 bytes, hence the division by 3.
  EXPECT_EQ(c.reference_chars, normalize_lyrics(reference).size() / 3);
  EXPECT_TRUE(lyric_coverage_is_substantial(&c));
  EXPECT_TRUE(lyric_coverage_is_substantial(std::optional<LyricCoverage>(c)));

  LyricCoverage one = lyric_coverage(reference, "别的\n副歌第一句我们一起唱\n别的");
  EXPECT_EQ(one.matched_lines, 1);
  // A single matched line is not substantial; two consecutive lines are. A null pointer or empty
  // optional is never substantial.
  EXPECT_FALSE(lyric_coverage_is_substantial(&one));
  EXPECT_FALSE(lyric_coverage_is_substantial(nullptr));
  EXPECT_FALSE(lyric_coverage_is_substantial(std::optional<LyricCoverage>()));

  // Repeats on the platform side are kept: the deduplicated reference order
  // (chorus 1, chorus 2, part two) still lines up after a repeated chorus.
  LyricCoverage repeated = lyric_coverage(
      reference, "副歌第一句我们一起唱\n副歌第二句我们一起跳\n副歌第一句我们一起唱\n副歌第二句我们一起跳\n第二段的第一句歌词");
  // Chorus one, chorus two and the line of part two follow one another in the deduplicated order,
  // so they form a run of 3.
  EXPECT_EQ(repeated.matched_lines, 3);
}

TEST(LyricCoverage, EmptySidesAndPercentRounding) {
  std::string reference = "一二三四五六七八九十\n十一十二十三";
  LyricCoverage empty = lyric_coverage(reference, "");
  EXPECT_EQ(empty.reference_chars, 16);
  EXPECT_EQ(empty.matched_chars, 0);
  // With empty platform lyrics the character total is still counted, but the line figures are all
  // zero; an empty reference gives zero characters.
  EXPECT_EQ(empty.reference_lines, 0);
  EXPECT_EQ(empty.char_percent, 0.0);
  EXPECT_EQ(empty.line_percent, 0.0);
  EXPECT_EQ(lyric_coverage("", "一二三").reference_chars, 0);

  // 2 of 3 lines, 10 of 16 characters.
  LyricCoverage c = lyric_coverage("一二三四五六七八九十\n十一十二\n十三", "一二三四五六七八九十\n十一十二\n别的");
  // The platform text shares the first 14 of the reference's 16 significant characters, so 14/16 =
  // 87.5 percent; 2 of 3 lines is 66.666…, shown as 66.7.
  EXPECT_EQ(c.matched_chars, 14);
  EXPECT_EQ(c.reference_chars, 16);
  EXPECT_DOUBLE_EQ(c.char_percent, 87.5);
  EXPECT_EQ(c.matched_lines, 2);
  EXPECT_DOUBLE_EQ(c.line_percent, 66.7);

  EXPECT_DOUBLE_EQ(round_one_decimal(0.25), 0.2);  // half to even on an exact half
  EXPECT_DOUBLE_EQ(round_one_decimal(0.35), 0.3);  // 0.35 is stored a little below
  EXPECT_DOUBLE_EQ(round_one_decimal(100.0), 100.0);
}

TEST(LyricCoverage, LabelAndJsonRecord) {
  LyricCoverage c;
  c.matched_chars = 45;
  c.reference_chars = 300;
  c.char_percent = 15.0;
  c.matched_lines = 2;
  c.reference_lines = 24;
  c.line_percent = 8.3;
  // The label shows each percentage with one decimal and each run as matched over reference count.
  EXPECT_EQ(lyric_coverage_label(c),
            "歌词连续雷同度 15.0%（最长连续 45/300 字）；连续行雷同度 8.3%（最长连续 2/24 行）");
  Json j = lyric_coverage_to_json(c);
  EXPECT_EQ(core::dump_json(j),
            R"({"matched_chars":45,"reference_chars":300,"char_percent":15.0,"matched_lines":2,"reference_lines":24,"line_percent":8.3})");
  auto back = lyric_coverage_from_json(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  // A non-object gives nullopt, while a field of the wrong type, such as "2" as a string, falls
  // back to 0 and the other fields are still read.
  EXPECT_FALSE(lyric_coverage_from_json(Json::array()).has_value());
  auto partial = lyric_coverage_from_json(Json::parse(R"({"matched_lines":"2","line_percent":4.5})"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->matched_lines, 0);
  EXPECT_DOUBLE_EQ(partial->line_percent, 4.5);
}

// ---------------------------------------------------------------------------
// Raw payload

TEST(ApplyLyricEvidence, WritesPayloadKeysAndExtendsTheBasis) {
  std::string reference = "第一句歌词在这里\n第二句歌词在这里\n第三句歌词在这里";
  Json raw = Json::object();
  raw["search_result"] = {{"id", 1}};
  // The collector writes cleaned lyrics, a status, the query, the match flag and coverage into
  // raw, keeping existing keys. It returns the basis with the coverage label appended after a
  // full-width semicolon.
  std::string basis = collectors::apply_lyric_evidence(raw, "[00:01]第一句歌词在这里\n[00:02]第二句歌词在这里\n作词：某",
                                                       reference, "二句歌词", "标题一致");
  EXPECT_EQ(raw["search_result"]["id"], 1);  // existing keys stay
  EXPECT_EQ(raw["lyrics"], "第一句歌词在这里\n第二句歌词在这里");
  EXPECT_EQ(raw["lyric_status"], "有歌词");
  EXPECT_EQ(raw["lyric_query"], "二句歌词");
  EXPECT_EQ(raw["lyric_match"], true);
  ASSERT_TRUE(raw.contains("lyric_coverage"));
  EXPECT_EQ(raw["lyric_coverage"]["matched_lines"], 2);
  EXPECT_EQ(raw["lyric_coverage"]["reference_lines"], 3);
  EXPECT_EQ(basis, "标题一致；" + lyric_coverage_label(*lyric_coverage_from_json(raw["lyric_coverage"])));
  EXPECT_EQ(basis,
            "标题一致；歌词连续雷同度 66.7%（最长连续 16/24 字）；连续行雷同度 66.7%（最长连续 2/3 行）");
}

TEST(ApplyLyricEvidence, WithoutReferenceOrLyrics) {
  Json raw = "not an object";
  std::string basis = collectors::apply_lyric_evidence(raw, "作曲：某\n[00:00]", "", "", "标题一致");
  EXPECT_EQ(basis, "标题一致");
  // A raw value that is not an object is replaced by one; with no reference there is no coverage,
  // and the basis is returned unchanged.
  ASSERT_TRUE(raw.is_object());
  EXPECT_EQ(raw["lyrics"], "");
  EXPECT_EQ(raw["lyric_status"], "无歌词");
  EXPECT_EQ(raw["lyric_match"], false);
  EXPECT_FALSE(raw.contains("lyric_coverage"));

  Json raw2 = Json::object();
  std::string basis2 = collectors::apply_lyric_evidence(raw2, "", "一二三四五六七八九十一二三四五六七八九十", "没有", "b");
  EXPECT_EQ(raw2["lyric_match"], false);
  EXPECT_EQ(raw2["lyric_coverage"]["reference_chars"], 20);
  // A reference with empty lyrics still adds coverage: 20 reference characters, zero matched and
  // zero reference lines, as in the empty-platform case above.
  EXPECT_EQ(basis2, "b；歌词连续雷同度 0.0%（最长连续 0/20 字）；连续行雷同度 0.0%（最长连续 0/0 行）");
}

// ---------------------------------------------------------------------------
// Bad input

TEST(LyricsRobustness, ArbitraryBytesGiveValidTextAndConsistentFigures) {
  std::mt19937 rng(2024);
  // The pieces mix partial references, brackets, both colons, a zero-width space, truncated or
  // invalid UTF-8, heading and notice words, and a four-byte character.
  const std::vector<std::string> pieces = {"&", "&amp", "&#", "&#x", ";", "[", "]", "<", ">", "\r", "\n", ":", "：",
                                           "\xE2\x80\x8B", "歌", "词", "a", "Z", "9", " ", "\xFF", "\xE4\xB8", "\xC3",
                                           "chorus", "未经", "许可", "&lt;", "&#128512;", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 300; ++round) {
    std::string a, b;
    int na = static_cast<int>(rng() % 80);
    int nb = static_cast<int>(rng() % 80);
    for (int i = 0; i < na; ++i) a += pieces[rng() % pieces.size()];
    for (int i = 0; i < nb; ++i) b += pieces[rng() % pieces.size()];
    std::string cleaned = clean_lyrics(a);
    ASSERT_TRUE(core::is_valid_utf8(cleaned)) << round;
    ASSERT_TRUE(core::is_valid_utf8(lyric_match_excerpt(a, b))) << round;
    ASSERT_TRUE(core::is_valid_utf8(lyric_search_query(a))) << round;
    for (const auto& q : lyric_search_queries(a, b)) ASSERT_TRUE(core::is_valid_utf8(q)) << round;
    LyricCoverage c = lyric_coverage(a, b);
    size_t r_len = significant_codepoints(clean_lyrics(a)).size();
    size_t p_len = significant_codepoints(clean_lyrics(b)).size();
    // reference_chars must equal the significant length of the cleaned reference, and the matched
    // run cannot exceed the shorter side or push a percentage past 100.
    ASSERT_EQ(static_cast<size_t>(c.reference_chars), r_len);
    ASSERT_LE(static_cast<size_t>(c.matched_chars), std::min(r_len, p_len));
    ASSERT_LE(c.matched_lines, c.reference_lines);
    ASSERT_GE(c.char_percent, 0.0);
    ASSERT_LE(c.char_percent, 100.0);
    ASSERT_LE(c.line_percent, 100.0);
    // A text covers itself completely.
    LyricCoverage self = lyric_coverage(a, a);
    ASSERT_EQ(self.matched_chars, self.reference_chars);
    ASSERT_EQ(self.matched_lines, self.reference_lines);
    // A text must cover itself fully, giving 100 percent, unless it has no significant characters,
    // in which case it gives 0.
    ASSERT_EQ(self.char_percent, r_len == 0 ? 0.0 : 100.0);
  }
}
