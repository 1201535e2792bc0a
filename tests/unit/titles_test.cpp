#include <gtest/gtest.h>

#include "matching/titles.hpp"

using namespace quorvane::matching;
using quorvane::Json;
using Strings = std::vector<std::string>;

TEST(Titles, NormalizeKeepsOnlyAsciiAlnumAndIdeographs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello, World! 2024", "helloworld2024"},
      {"星河 回响（Live）", "星河回响live"},
      {"ＡＢＣ", ""},             // full-width letters are not folded first
      {"Café", "caf"},           // accented letters disappear
      {"さくら桜", "桜"},         // kana disappear, the ideograph stays
      {"\xE2\x84\xAA", "k"},     // KELVIN SIGN lower-cases to k
      {"", ""},
      {"\xFF\xFE abc", "abc"},   // invalid bytes are dropped, never thrown on
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

TEST(Titles, SplitArtistsTable) {
  struct Case {
    const char* in;
    Strings out;
  } cases[] = {
      {"@林知夏、周予安 feat. 沈一白 / 陈嘉乐", {"林知夏", "周予安", "沈一白", "陈嘉乐"}},
      {"林知夏、林知夏", {"林知夏"}},
      {"AC/DC", {"AC/DC"}},
      {"A FT B", {"A", "B"}},
      {"A featuring B｜C；D，E＆F", {"A", "B", "C", "D", "E", "F"}},
      {"Feather", {"Feather"}},
      {"A feat.B", {"A feat.B"}},
      {"  @@  ", {}},
      {"", {}},
      {"ＡＢＣ & @@Ｄ", {"ABC", "D"}},  // NFKC turns full-width letters into ASCII
      {"A , , B", {"A", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_artists(c.in), c.out) << c.in;
}

TEST(Titles, ArtistTokensAndMatches) {
  EXPECT_EQ(artist_tokens("林知夏 / Zhou Yu-an / ！！"), (Strings{"林知夏", "zhouyuan"}));
  struct Case {
    const char* candidate;
    const char* artist;
    bool out;
  } cases[] = {
      {"周予安", "林知夏、周予安", true},      // one member of the collaboration is enough
      {"林知夏周予安", "周予安", true},        // candidate names run together
      {"ZHOU YUAN", "zhou yuan", true},
      {"沈一白", "林知夏、周予安", false},
      {"林知夏", "", false},                   // empty target never matches
      {"", "林知夏", false},
  };
  for (const auto& c : cases) EXPECT_EQ(artist_matches(c.candidate, c.artist), c.out) << c.candidate << " / " << c.artist;
}

TEST(Titles, TitleMatchesTable) {
  struct Case {
    const char* title;
    const char* song;
    const char* artist;
    bool out;
  } cases[] = {
      {"星河回响", "星河回响", "", true},
      {"爱情", "爱", "", false},                     // directly followed by another ideograph
      {"真爱", "爱", "", false},                     // directly preceded
      {"爱 (Live版)", "爱", "", true},               // space and bracketed version label follow
      {"爱", "爱", "", true},
      {"《爱》", "爱", "", true},
      {"林知夏爱", "爱", "林知夏", true},            // the artist stands right in front
      {"爱林知夏", "爱", "林知夏", true},            // the artist stands right behind
      {"周予安爱", "爱", "林知夏", false},
      {"夜 航", "夜航", "", true},                   // whitespace-free pair
      {"LOVE STORY", "Love Story", "", true},        // case-insensitive
      {"lovestory", "Love Story", "", true},
      {"beloved", "love", "", true},                 // Latin has no word boundary test
      {"", "爱", "", false},
      {"爱", "", "", false},
      {"爱情爱", "爱", "", false},                   // both occurrences touch ideographs
      {"爱情 爱", "爱", "", true},                   // the second occurrence stands alone
      {"ΣΊΣΥΦΟΣ", "σίσυφος", "", true},              // simple case folding, final sigma
      {"晚风信笺-沈一白", "晚风信笺", "沈一白", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(title_matches(c.title, c.song, c.artist), c.out) << c.title << " / " << c.song << " / " << c.artist;
}

TEST(Titles, ShortAmbiguousTitle) {
  struct Case {
    const char* in;
    bool out;
  } cases[] = {{"爱!", true}, {"爱情", true}, {"星河回响", false}, {"夜航船", false},
               {"ab", false}, {"", false},   {"!!", false},      {"爱a", false}};
  for (const auto& c : cases) EXPECT_EQ(is_short_ambiguous_title(c.in), c.out) << c.in;
}

TEST(Titles, SameTitleArtistAmbiguity) {
  EXPECT_TRUE(same_title_artist_ambiguity({"爱情"}, "周予安", "爱情", "林知夏"));
  EXPECT_FALSE(same_title_artist_ambiguity({"爱情"}, "", "爱情", "林知夏"));         // candidate artist empty
  EXPECT_FALSE(same_title_artist_ambiguity({"爱情"}, "林知夏", "爱情", "林知夏"));   // artist corroborates
  EXPECT_FALSE(same_title_artist_ambiguity({"爱情 (Live)"}, "周予安", "爱情", "林知夏"));  // not exact
  EXPECT_FALSE(same_title_artist_ambiguity({"星河回响"}, "周予安", "星河回响", "林知夏"));  // not short
  EXPECT_TRUE(same_title_artist_ambiguity({"别名", "《爱情》"}, "周予安", "爱情", "林知夏"));
}

TEST(Titles, SearchQueries) {
  struct Case {
    const char* song;
    const char* artist;
    const char* mode;
    Strings platform;
    Strings music;
  } cases[] = {
      {"爱", "林知夏、周予安", "auto", {"爱 林知夏", "爱 周予安"}, {"爱 林知夏", "爱 周予安", "爱"}},
      {"星河回响", "林知夏", "auto", {"星河回响"}, {"星河回响 林知夏", "星河回响"}},
      {"星河回响", "林知夏", "enhanced", {"星河回响 林知夏", "星河回响"}, {"星河回响 林知夏", "星河回响"}},
      {"星河回响", "林知夏、林知夏", "song_artist", {"星河回响 林知夏"}, {"星河回响 林知夏"}},
      {" 星河回响 ", "林知夏", "song_only", {"星河回响"}, {"星河回响"}},
      {"星河回响", "", "enhanced", {"星河回响"}, {"星河回响"}},
      {"星河回响", "@@", "song_artist", {"星河回响 @@"}, {"星河回响 @@"}},  // whole artist when split yields nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform_search_queries(c.song, c.artist, c.mode), c.platform) << c.song << " " << c.mode;
    EXPECT_EQ(music_catalog_search_queries(c.song, c.artist, c.mode), c.music) << c.song << " " << c.mode;
  }
}

TEST(Titles, CandidateMode) {
  EXPECT_EQ(music_catalog_candidate_mode("auto"), "song_only");
  EXPECT_EQ(music_catalog_candidate_mode("enhanced"), "song_only");
  EXPECT_EQ(music_catalog_candidate_mode("song_artist"), "song_artist");
  EXPECT_EQ(music_catalog_candidate_mode("song_artist", true), "song_only");
  EXPECT_EQ(music_catalog_candidate_mode("song_only"), "song_only");
}

TEST(Titles, CatalogMatches) {
  // Not artist-scoped: any artist.
  EXPECT_TRUE(catalog_matches({"星河回响"}, "周予安", "星河回响", "林知夏", "song_only"));
  // Artist-scoped: an exact-title row of another artist is out...
  EXPECT_FALSE(catalog_matches({"星河回响"}, "周予安", "星河回响", "林知夏", "song_artist"));
  // ...unless one of its titles (a file name) carries the target artist.
  EXPECT_TRUE(catalog_matches({"星河回响", "林知夏 - 星河回响"}, "周予安", "星河回响", "林知夏", "song_artist"));
  EXPECT_TRUE(catalog_matches({"星河回响"}, "林知夏", "星河回响", "林知夏", "song_artist"));
  // Short titles are artist-scoped in auto and enhanced.
  EXPECT_FALSE(catalog_matches({"爱"}, "周予安", "爱", "林知夏", "auto"));
  EXPECT_TRUE(catalog_matches({"爱"}, "周予安", "爱", "林知夏", "song_only"));
  EXPECT_TRUE(catalog_matches({"爱"}, "林知夏", "爱", "林知夏", "enhanced"));
  // No title matches.
  EXPECT_FALSE(catalog_matches({"", "夜航船"}, "林知夏", "星河回响", "林知夏", "song_only"));
  EXPECT_FALSE(catalog_matches({}, "林知夏", "星河回响", "林知夏", "song_only"));
}

TEST(Titles, GenericOriginalSound) {
  struct Case {
    const char* in;
    bool out;
  } cases[] = {{"@小明创作的原声", true},
               {"用户创作的原声 - 小明", true},
               {"Original Sound - someone", true},
               {"ORIGINAL-SOUND", true},
               {"星河回响", false},
               {"原声", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_generic_original_sound(c.in), c.out) << c.in;
}

TEST(Titles, CombineTitleAliases) {
  EXPECT_EQ(combine_title_aliases(" 星河回响 ", {"星河回响", "Star Echo", "star echo", " STAR-ECHO ", "", "!!", "Live"}),
            "星河回响（Star Echo / Live）");
  EXPECT_EQ(combine_title_aliases("星河回响", {}), "星河回响");
  EXPECT_EQ(combine_title_aliases("星河回响（Live）", {"live"}), "星河回响（Live）");  // alias within the title
  EXPECT_EQ(combine_title_aliases("", {"A", "B"}), "A / B");
}

TEST(Titles, DisplayTitleAndArtist) {
  Json douyin = {{"platform", "抖音"}, {"title", "@小明创作的原声"}, {"song_title", "星河回响"},
                 {"artist", "小明"}, {"target_artist", "林知夏"}};
  EXPECT_EQ(evidence_display_title(douyin), "星河回响");
  EXPECT_EQ(evidence_display_artist(douyin), "林知夏");

  Json netease = {{"platform", "网易"}, {"title", " 星河回响 (Live) "}, {"song_title", "星河回响"},
                  {"artist", ""}, {"target_artist", "林知夏"}};
  EXPECT_EQ(evidence_display_title(netease), "星河回响 (Live)");
  EXPECT_EQ(evidence_display_artist(netease), "林知夏");  // empty artist falls back to the target

  Json bare = {{"platform", "抖音"}, {"title", "原声"}, {"song_title", nullptr}, {"artist", "小明"}};
  EXPECT_EQ(evidence_display_title(bare), "原声");
  EXPECT_EQ(evidence_display_artist(bare), "小明");
  Json empty_title = {{"title", "用户创作的原声"}, {"song_title", ""}};
  EXPECT_EQ(evidence_display_title(empty_title), "用户创作的原声");
}
