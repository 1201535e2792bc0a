/*
 * Matching is done on decoded code points. Text is turned into `char32_t` arrays that are
 * case-folded one code point for one code point, so a position found in the folded copy also
 * indexes the original. `scan_pair` uses that alignment to look for the song inside a title with a
 * CJK-boundary check, and it can accept a blocked boundary when the artist's normalised name sits
 * next to the song. Artist strings are split by one PCRE2 pattern, compiled on first use and
 * shared afterwards. The query, catalogue and display functions are built on these helpers and
 * keep no state of their own.
 */
#include "matching/titles.hpp"

// The macro must come before the include, because it selects the 8-bit PCRE2 API that
// `pcre2_compile`, `pcre2_match` and the other calls resolve to.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/text.hpp"

namespace quorvane::matching {

namespace {

// ---------------------------------------------------------------------------
// UTF-8 code points

// Decodes UTF-8; every invalid byte becomes U+FFFD.
void decode_utf8(std::string_view s, std::u32string& out) {
  // The output is cleared so a caller's buffer can be reused. Reserving the byte count is enough,
  // because a string never has more code points than bytes.
  out.clear();
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    // The lead byte sets the length and its payload bits. For example, U+4E2D is E4 B8 AD: E4
    // gives len 3 and cp 0x04, B8 makes it 0x138, and AD makes it 0x4E2D.
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // A sequence cut off at the end of the input fails here. Only one byte is consumed on any
    // failure, so each following byte is examined again and every stray continuation byte becomes
    // its own U+FFFD.
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Lead bytes F5..F7
    // pass the four-byte mask but land above 0x10FFFF and are rejected too, as are surrogate
    // values.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  decode_utf8(s, out);
  return out;
}

using core::append_utf8;

// Only the base CJK Unified Ideographs block counts. Ideographs from the extension blocks are
// treated as ordinary non-ASCII text, so `normalize` drops them.
inline bool is_cjk(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Unicode simple case folding (one code point to one code point).
char32_t simple_fold(char32_t cp) {
  // When a character folds to several code points (ß folds to "ss"), `utf8proc_decompose_char`
  // returns more than 1, and the code falls back to `tolower`. This keeps exactly one output per
  // input, which `fold_all` and `scan_pair` depend on.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (is_cjk(cp)) return cp;
  utf8proc_int32_t buf[4];
  int last = 0;
  utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 4, UTF8PROC_CASEFOLD, &last);
  if (n == 1) return static_cast<char32_t>(buf[0]);
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// normalize() of a code point range, appended to `out`.
void normalize_range(const char32_t* begin, const char32_t* end, std::string& out) {
  // Non-ASCII letters are kept only when lower-casing lands in a-z, so U+212A becomes 'k' but
  // "Café" normalises to "caf". Every other character, including spaces and punctuation, is
  // dropped.
  for (const char32_t* p = begin; p != end; ++p) {
    char32_t cp = *p;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') out.push_back(static_cast<char>(cp + 32));
      else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) out.push_back(static_cast<char>(cp));
    } else if (is_cjk(cp)) {
      append_utf8(out, cp);
    } else {
      // Lower-casing can still land in a-z (KELVIN SIGN, DOTTED CAPITAL I).
      auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(cp));
      if (lower >= 'a' && lower <= 'z') out.push_back(static_cast<char>(lower));
    }
  }
}

std::string normalize_range(const char32_t* begin, const char32_t* end) {
  std::string out;
  normalize_range(begin, end, out);
  return out;
}

// `compact_text` uses this to keep letters and digits from every script: the L* and N* general
// categories plus the base CJK block.
bool is_letter_or_digit(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  if (is_cjk(cp)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The text goes through `utf8_lossy` first so that `utf8proc_map` gets valid UTF-8. If mapping
// fails, the lossy text is returned unchanged. `utf8proc_map` allocates with malloc, so
// `std::free` releases it on both paths.
std::string nfkc(std::string_view value) {
  std::string valid = core::utf8_lossy(value);
  if (valid.empty()) return valid;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0 || out == nullptr) {
    std::free(out);
    return valid;
  }
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

// Every leading '@' is removed, not just one: "@@name" becomes "name".
std::string lstrip_at(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '@') ++i;
  return s.substr(i);
}

// The artist separators, compiled once.
class SeparatorPattern {
 public:
  // A separator is a single listed punctuation mark with optional surrounding whitespace, a slash
  // with whitespace on both sides (so "AC/DC" stays one name), or feat/ft/featuring with an
  // optional dot between whitespace. `PCRE2_UCP` lets `\s` match Unicode spaces. A compile failure
  // throws, while a JIT failure is ignored because `pcre2_match` then runs the interpreter.
  SeparatorPattern() {
    static const char* pattern =
        "\\s*[|｜、；;，,&＆]\\s*"
        "|\\s+/\\s+"
        "|\\s+(?:featuring|feat|ft)\\.?\\s+";
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("artist separator pattern does not compile");
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~SeparatorPattern() { pcre2_code_free(code_); }

  // Parts of `text` (valid UTF-8) between separator matches.
  std::vector<std::string> split(const std::string& text) const {
    std::vector<std::string> parts;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    PCRE2_SIZE start = 0;
    size_t piece_start = 0;
    // Each match closes the piece that began at `piece_start`. The text after the last match is
    // appended once the loop ends, whether it stops on no match or past the end. For example, "A &
    // B feat. C" splits into "A", "B" and "C". A leading separator produces an empty first part,
    // which callers drop.
    while (start <= text.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md.get(),
                           nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      parts.push_back(text.substr(piece_start, ov[0] - piece_start));
      piece_start = ov[1];
      start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // the pattern never matches empty
    }
    parts.push_back(text.substr(piece_start));
    return parts;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const SeparatorPattern& separator_pattern() {
  static const SeparatorPattern pattern;
  return pattern;
}

// Keeps first-seen order. Empty values are ignored and exact repeats are skipped by a linear
// search.
void push_unique(std::vector<std::string>& out, const std::string& value) {
  if (value.empty()) return;
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
}

// The artist check is required in song_artist mode. In enhanced or auto mode it is required only
// for one- or two-ideograph songs. Any other mode string gives false.
bool is_artist_scoped(std::string_view mode, std::string_view song) {
  if (mode == "song_artist") return true;
  if ((mode == "enhanced" || mode == "auto") && is_short_ambiguous_title(song)) return true;
  return false;
}

// One occurrence scan of title_matches over code point arrays that are
// aligned one to one: `folded_title` and `folded_song` for the search,
// `title` (original case) for the keys.
bool scan_pair(const std::u32string& title, const std::u32string& folded_title, const std::u32string& folded_song,
               const std::string& artist_key) {
  const size_t n = folded_title.size();
  const size_t m = folded_song.size();
  // An empty song or one longer than the title cannot occur, so both give false.
  if (m == 0 || m > n) return false;
  size_t pos = 0;
  while (pos + m <= n) {
    auto it = std::search(folded_title.begin() + static_cast<std::ptrdiff_t>(pos), folded_title.end(),
                          folded_song.begin(), folded_song.end());
    if (it == folded_title.end()) return false;
    size_t at = static_cast<size_t>(it - folded_title.begin());
    // Only CJK neighbours block a hit. "晴天" inside "晴天娃娃" is refused because 娃 follows it, but
    // "love" inside "lovely" is accepted.
    bool left_good = at == 0 || !is_cjk(folded_title[at - 1]);
    bool right_good = at + m == n || !is_cjk(folded_title[at + m]);
    if (left_good && right_good) return true;
    // A refused hit still counts when the artist's key touches it. With artist "林木" and title
    // "林木晴天", the prefix "林木" ends with the key. `title` is used here because `normalize_range`
    // lowers case itself, and the alignment makes `at` valid in both arrays.
    if (!artist_key.empty()) {
      std::string prefix = normalize_range(title.data(), title.data() + at);
      if (core::ends_with(prefix, artist_key)) return true;
      std::string suffix = normalize_range(title.data() + at + m, title.data() + n);
      if (core::starts_with(suffix, artist_key)) return true;
    }
    // The search resumes after the whole occurrence, so overlapping occurrences are never tried.
    pos = at + m;
  }
  return false;
}

std::u32string fold_all(const std::u32string& cps) {
  std::u32string out(cps.size(), 0);
  for (size_t i = 0; i < cps.size(); ++i) out[i] = simple_fold(cps[i]);
  return out;
}

std::u32string remove_spaces(const std::u32string& cps) {
  std::u32string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) {
    if (!is_space(cp)) out.push_back(cp);
  }
  return out;
}

// A non-object record or a missing key gives "". A present value goes through `json_text`, so the
// number 12 becomes "12".
std::string field_text(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end()) return "";
  return json_text(*it);
}

}  // namespace

std::string json_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // The replace handler substitutes invalid UTF-8 instead of throwing. String values are returned
  // as stored.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string normalize(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Fast path: pure ASCII needs no decoding.
  bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII input is handled the same way `normalize_range` treats ASCII, so both paths agree:
  // "Hello, World 2" becomes "helloworld2".
  if (ascii) {
    for (char c : value) {
      if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c + 32));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
  }
  std::u32string cps = decode_utf8(value);
  normalize_range(cps.data(), cps.data() + cps.size(), out);
  return out;
}

// "Original Sound" compacts to "originalsound". Unlike `simple_fold`, full folding may expand: ß
// becomes "ss" here.
std::string compact_text(std::string_view value) {
  std::u32string cps = decode_utf8(value);
  std::string out;
  out.reserve(value.size());
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') out.push_back(static_cast<char>(cp + 32));
      else if (is_letter_or_digit(cp)) out.push_back(static_cast<char>(cp));
      continue;
    }
    // Full case folding (one code point may fold to several).
    utf8proc_int32_t buf[8];
    int last = 0;
    utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 8, UTF8PROC_CASEFOLD, &last);
    // If the fold fails or needs more than 8 code points, the unfolded character is kept when it
    // is a letter or digit.
    if (n <= 0 || n > 8) {
      if (is_letter_or_digit(cp)) append_utf8(out, cp);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) {
      char32_t f = static_cast<char32_t>(buf[k]);
      if (is_letter_or_digit(f)) append_utf8(out, f);
    }
  }
  return out;
}

std::vector<std::string> split_artists(std::string_view value) {
  // NFKC runs first, so full-width forms reach the pattern in their ASCII form. '@' is stripped
  // from the whole string and again from each part: "@甲 & @乙" gives 甲 and 乙.
  std::string text = core::strip(nfkc(value));
  text = core::strip(lstrip_at(text));
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const auto& raw : separator_pattern().split(text)) {
    std::string part = core::strip(lstrip_at(core::strip(raw)));
    push_unique(out, part);
  }
  return out;
}

std::vector<std::string> artist_tokens(std::string_view artist) {
  std::vector<std::string> tokens;
  for (const auto& name : split_artists(artist)) {
    std::string key = normalize(name);
    // A name made only of characters that `normalize` drops, such as accented Latin letters,
    // yields no token.
    if (!key.empty()) tokens.push_back(std::move(key));
  }
  return tokens;
}

bool artist_matches(std::string_view candidate, std::string_view artist) {
  std::vector<std::string> tokens = artist_tokens(artist);
  if (tokens.empty()) return false;
  std::string haystack = normalize(candidate);
  for (const auto& token : tokens) {
    // This is a substring test on the normalised text. Candidate "Foo Band Official" matches
    // artist "foo band" because "foobandofficial" contains "fooband".
    if (haystack.find(token) != std::string::npos) return true;
  }
  return false;
}

bool title_matches(std::string_view title, std::string_view song, std::string_view artist) {
  if (title.empty() || song.empty()) return false;
  std::string artist_key = normalize(artist);
  std::u32string title_cps = decode_utf8(title);
  std::u32string song_cps = decode_utf8(song);
  std::u32string folded_title = fold_all(title_cps);
  std::u32string folded_song = fold_all(song_cps);
  if (scan_pair(title_cps, folded_title, folded_song, artist_key)) return true;

  // The second pass removes all whitespace from both sides, so song "晴 天" is found in title "晴天".
  std::u32string title_compact = remove_spaces(title_cps);
  std::u32string song_compact = remove_spaces(song_cps);
  // When neither text had whitespace, the second pass would repeat the first exactly.
  if (title_compact.size() == title_cps.size() && song_compact.size() == song_cps.size()) return false;
  return scan_pair(title_compact, fold_all(title_compact), fold_all(song_compact), artist_key);
}

bool is_short_ambiguous_title(std::string_view song) {
  std::string key = normalize(song);
  if (key.empty()) return false;
  std::u32string cps = decode_utf8(key);
  if (cps.size() > 2) return false;
  // Only the normalised key is counted: "雨" and "晴天" qualify, while "A雨" and "三个字" do not.
  return std::all_of(cps.begin(), cps.end(), is_cjk);
}

bool same_title_artist_ambiguity(const std::vector<std::string>& titles, std::string_view candidate_artist,
                                 std::string_view song, std::string_view target_artist) {
  std::string song_key = normalize(song);
  if (song_key.empty() || !is_short_ambiguous_title(song)) return false;
  if (normalize(candidate_artist).empty() || normalize(target_artist).empty()) return false;
  if (artist_matches(candidate_artist, target_artist)) return false;
  // This is true only for a short ideograph song whose title equals a candidate title exactly
  // after normalising, while both artists are non-empty and do not match, which points to a
  // same-named track by someone else.
  return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) { return normalize(t) == song_key; });
}

std::vector<std::string> platform_search_queries(std::string_view song_in, std::string_view artist_in,
                                                 std::string_view mode) {
  std::string song = core::strip(song_in);
  std::string artist = core::strip(artist_in);
  std::vector<std::string> names = split_artists(artist);
  // If splitting yields nothing from a non-empty artist, the stripped text is used whole.
  if (names.empty() && !artist.empty()) names.push_back(artist);
  std::vector<std::string> artist_queries;
  for (const auto& name : names) {
    std::string q = song;
    if (!name.empty()) {
      if (!q.empty()) q += " ";
      q += name;
    }
    artist_queries.push_back(q);
  }
  std::vector<std::string> out;
  // Song "晴天" with artist "甲、乙" gives "晴天 甲", "晴天 乙" and "晴天" here. song_artist mode, or auto with
  // a short title, gives only the first two, and an empty artist then gives an empty list.
  if (mode == "enhanced") {
    for (const auto& q : artist_queries) push_unique(out, q);
    push_unique(out, song);
    return out;
  }
  if (mode == "song_artist" || (mode == "auto" && is_short_ambiguous_title(song))) {
    for (const auto& q : artist_queries) push_unique(out, q);
    return out;
  }
  // Other modes search the bare song. It is added even when empty, so an empty song yields [""].
  out.push_back(song);
  return out;
}

std::vector<std::string> music_catalog_search_queries(std::string_view song, std::string_view artist,
                                                      std::string_view mode) {
  // Catalogue searches treat auto as enhanced, so they always add the artist queries before the
  // bare song.
  if (mode == "auto") return platform_search_queries(song, artist, "enhanced");
  return platform_search_queries(song, artist, mode);
}

std::string music_catalog_candidate_mode(std::string_view mode, bool has_lyric_reference) {
  // `is_artist_scoped` does not recognise "song_only", so passing it to `catalog_matches` skips
  // the artist check.
  if (has_lyric_reference || mode == "auto" || mode == "enhanced") return "song_only";
  return std::string(mode);
}

bool catalog_matches(const std::vector<std::string>& titles, std::string_view candidate_artist,
                     std::string_view song, std::string_view target_artist, std::string_view mode) {
  bool any = false;
  std::string joined;
  // The loop runs to the end even after a hit, so `joined` holds every non-empty title for the
  // artist check below.
  for (const auto& t : titles) {
    if (t.empty()) continue;
    if (!joined.empty()) joined += " ";
    joined += t;
    if (!any && title_matches(t, song, target_artist)) any = true;
  }
  if (!any) return false;
  if (!is_artist_scoped(mode, song)) return true;
  // The artist may be found either in the candidate's artist field or named inside its titles.
  return artist_matches(candidate_artist, target_artist) || artist_matches(joined, target_artist);
}

bool is_generic_original_sound(std::string_view title) {
  std::string compact = compact_text(title);
  if (compact.empty()) return false;
  // Both sides are compacted, so "Original Sound - X" becomes "originalsoundx", which contains the
  // marker "originalsound".
  for (const auto& marker : GENERIC_ORIGINAL_SOUND_MARKERS) {
    std::string key = compact_text(marker);
    if (!key.empty() && compact.find(key) != std::string::npos) return true;
  }
  return false;
}

std::string combine_title_aliases(std::string_view name, const std::vector<std::string>& aliases) {
  std::string title = core::strip(name);
  std::string title_key = compact_text(title);
  std::vector<std::string> kept;
  std::vector<std::string> kept_keys;
  for (const auto& raw : aliases) {
    std::string alias = core::strip(raw);
    if (alias.empty()) continue;
    std::string key = compact_text(alias);
    if (key.empty()) continue;
    // An alias whose key already appears in the title's key, or repeats a kept key, is dropped.
    // For example, "晴天" with aliases "Sunny", "晴天" and " sunny " gives "晴天（Sunny）". An empty title
    // keys nothing, so every non-empty alias survives.
    if (title_key.find(key) != std::string::npos) continue;
    if (std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
    kept.push_back(alias);
    kept_keys.push_back(key);
  }
  if (kept.empty()) return title;
  std::string joined = core::join(kept, " / ");
  if (title.empty()) return joined;
  return title + "（" + joined + "）";
}

std::string evidence_display_title(const Json& record) {
  std::string title = core::strip(field_text(record, "title"));
  // A generic original-sound title gives way to `song_title`. If that is empty too, the generic or
  // empty title is returned.
  if (!title.empty() && !is_generic_original_sound(title)) return title;
  std::string song_title = core::strip(field_text(record, "song_title"));
  if (!song_title.empty()) return song_title;
  return title;
}

std::string evidence_display_artist(const Json& record) {
  std::string platform = core::strip(field_text(record, "platform"));
  std::string artist = core::strip(field_text(record, "artist"));
  std::string target = core::strip(field_text(record, "target_artist"));
  // For 抖音 rows the target artist comes first. For every other platform the row's own artist comes
  // first, and the other field is the fallback.
  if (platform == "抖音") return target.empty() ? artist : target;
  return artist.empty() ? target : artist;
}

}  // namespace quorvane::matching
