/*
 * Turns lyric text into a comparable form and measures how much of a reference text reappears in
 * platform lyrics. clean_lyrics decodes HTML character references, unifies line endings, strips
 * bracket and angle-bracket tags and zero-width spaces, and drops empty lines, lines with a colon,
 * section headings and rights notices. significant_codepoints then keeps only digits, case-folded
 * ASCII letters and CJK ideographs from U+4E00 to U+9FFF. The search-query and excerpt helpers
 * work on cleaned lines, while lyric_coverage compares significant texts character by character
 * and line by line through a per-thread suffix automaton. Coverage results are rounded to one
 * decimal and convert to and from JSON.
 */
#include "matching/lyrics.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

// pcre2.h needs the code unit width defined before it is included; 8 selects the UTF-8 API that
// HeadingPattern calls.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"

namespace quorvane::matching {

namespace {

// Entry of kHtmlEntities; find_entity's binary search needs the table sorted by name in byte
// order.
struct HtmlEntity {
  const char* name;
  const char* value;
};
// Entry of kHtmlInvalidCharrefs: a numeric reference code whose output is replaced by value
// instead of being encoded.
struct HtmlCharrefFix {
  char32_t code;
  const char* value;
};

#include "matching/html_entities.inc"

// ---------------------------------------------------------------------------
// UTF-8 helpers (input is valid UTF-8 wherever these are used)

char32_t next_codepoint(std::string_view s, size_t& i) {
  // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, otherwise four; e.g. 0xC3
  // 0xA9 gives (0x03 << 6) | 0x29 = 0xE9. i advances by the full length even past the end of a
  // cut-short sequence, so callers loop while i < size.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

using core::append_utf8;

// Encodes each code point with append_utf8; the reservation assumes up to three bytes each.
std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// At most `n` code points from the start of valid UTF-8.
std::string utf8_head(std::string_view s, size_t n) { return core::utf8_prefix(s, n); }

// Splits on LF only and keeps empty pieces: "" gives one empty line and "a\n" gives "a" and "",
// which is why callers test for empty text first.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// HTML character references

const char* find_entity(std::string_view name) {
  const HtmlEntity* begin = kHtmlEntities;
  const HtmlEntity* end = kHtmlEntities + kHtmlEntityCount;
  const HtmlEntity* it = std::lower_bound(
      begin, end, name, [](const HtmlEntity& e, std::string_view key) { return std::string_view(e.name) < key; });
  // Exact match only; the name passed in may end with ";", as decode_html_references includes it.
  if (it != end && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character accepted by is_hex_digit; anything else is treated as an upper-case letter.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The fix-up table is checked first; then surrogates and values above 0x10FFFF become one fixed
// replacement sequence, and kHtmlInvalidCodepoints produce no output; every other value is written
// as UTF-8.
void append_numeric_reference(std::string& out, uint64_t num) {
  for (const auto& fix : kHtmlInvalidCharrefs) {
    if (fix.code == num) {
      out += fix.value;
      return;
    }
  }
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
    out += "\xEF\xBF\xBD";
    return;
  }
  for (char32_t bad : kHtmlInvalidCodepoints) {
    if (bad == num) return;
  }
  append_utf8(out, static_cast<char32_t>(num));
}

// Case folding of one code point followed by the significant-character
// filter; appends what remains to `out`.
void append_significant(std::u32string& out, char32_t cp) {
  // ASCII: digits and lower-case letters kept, upper-case letters lowered, punctuation, spaces and
  // controls dropped; e.g. "Hi, 2U!" gives "hi2u".
  if (cp < 0x80) {
    if (cp >= '0' && cp <= '9') {
      out.push_back(cp);
    } else if (cp >= 'a' && cp <= 'z') {
      out.push_back(cp);
    } else if (cp >= 'A' && cp <= 'Z') {
      out.push_back(cp - 'A' + 'a');
    }
    return;
  }
  // Ideographs in this block are kept as they are, without a utf8proc call.
  if (cp >= 0x4E00 && cp <= 0x9FFF) {
    out.push_back(cp);
    return;
  }
  // Other characters may fold to ASCII letters (the Kelvin sign, ligatures,
  // sharp s) or to CJK ideographs (compatibility forms do not, but keep the
  // rule general).
  utf8proc_int32_t buf[8];
  utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 8, UTF8PROC_CASEFOLD, nullptr);
  // An error, or a folding longer than the buffer, drops the character.
  if (n <= 0 || n > 8) return;
  for (utf8proc_ssize_t k = 0; k < n; ++k) {
    auto f = static_cast<char32_t>(buf[k]);
    // Folded pieces outside the kept classes are dropped one by one, so a character can contribute
    // only part of its folding.
    if ((f >= '0' && f <= '9') || (f >= 'a' && f <= 'z') || (f >= 0x4E00 && f <= 0x9FFF)) out.push_back(f);
  }
}

// ---------------------------------------------------------------------------
// Line filters

class HeadingPattern {
 public:
  // The constructor throws logic_error if the pattern fails to compile. The pattern is anchored at
  // both ends, so the whole line must be a heading word with an optional number and trailing
  // colon, e.g. "Chorus 2:" or "pre chorus", in any case.
  HeadingPattern() {
    static const char* kPattern =
        "^(?:verse|hook|chorus|bridge|intro|outro|pre[-\\s]?chorus)\\s*\\d*\\s*[:\xEF\xBC\x9A]?$";
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_NO_UTF_CHECK, &err, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("section heading pattern does not compile");
  }
  ~HeadingPattern() { pcre2_code_free(code_); }
  HeadingPattern(const HeadingPattern&) = delete;
  HeadingPattern& operator=(const HeadingPattern&) = delete;

  // Allocates and frees its own match data on each call, so no matching state is kept in the
  // object; any non-negative result is a match.
  bool matches(std::string_view line) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Lead bytes 0xE4 to 0xE9 start the three-byte sequences from U+4000 to U+9FFF, so ideograph lines
// are rejected before the regular expression runs.
bool is_section_heading(std::string_view line) {
  // Lines that open with an ideograph (most lyric lines) cannot be headings.
  if (!line.empty() && static_cast<unsigned char>(line[0]) >= 0xE4 && static_cast<unsigned char>(line[0]) <= 0xE9) {
    return false;
  }
  // Built on the first call; a failed compile throws from here.
  static const HeadingPattern pattern;
  return pattern.matches(line);
}

bool is_rights_notice(std::string_view line) {
  // Every notice starts with one of 不, 版 or 未: look at those places only.
  static constexpr std::string_view kNot = "不";
  static constexpr std::string_view kRights = "版";
  static constexpr std::string_view kUnless = "未经";
  static constexpr std::string_view kPermission = "许可";
  // Every byte offset is tested, so a notice phrase anywhere in the line counts; i + 6 <= size
  // needs room for at least two three-byte characters.
  for (size_t i = 0; i + 6 <= line.size(); ++i) {
    std::string_view rest = line.substr(i);
    if (rest.substr(0, 3) == kNot) {
      if (rest.starts_with("不得翻唱") || rest.starts_with("不得翻录") || rest.starts_with("不得使用")) return true;
    } else if (rest.substr(0, 3) == kRights) {
      if (rest.starts_with("版权所有") || rest.starts_with("版权声明")) return true;
    } else if (rest.starts_with(kUnless)) {
      std::string_view after = rest.substr(kUnless.size());
      if (after.starts_with(kPermission)) return true;
      for (std::string_view holder : {std::string_view("著作权人"), std::string_view("版权方")}) {
        if (after.starts_with(holder) && after.find(kPermission, holder.size()) != std::string_view::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

// Removes every "<open>...<close>" span (to the next closing character).
std::string remove_tags(std::string_view line, char open, char close) {
  // An opening character without a later closing one is kept with the rest of the line. Spans do
  // not nest: "[a[b]c]" loses "[a[b]" and keeps "c]".
  std::string out;
  size_t i = 0;
  while (true) {
    size_t start = line.find(open, i);
    size_t end = start == std::string_view::npos ? start : line.find(close, start + 1);
    if (end == std::string_view::npos) {
      out.append(line.substr(i));
      return out;
    }
    out.append(line.substr(i, start - i));
    i = end + 1;
  }
}

// Removes every occurrence of that three-byte sequence and leaves all other bytes as they are.
std::string remove_zero_width_spaces(std::string_view line) {
  static constexpr std::string_view kZwsp = "\xE2\x80\x8B";
  std::string out;
  size_t i = 0;
  while (true) {
    size_t at = line.find(kZwsp, i);
    if (at == std::string_view::npos) {
      out.append(line.substr(i));
      return out;
    }
    out.append(line.substr(i, at - i));
    i = at + kZwsp.size();
  }
}

// Runs after tags are removed and the line stripped, so a line holding only a tag counts as empty.
// Any colon drops the line whatever else it holds.
bool keep_line(std::string_view line) {
  if (line.empty()) return false;
  if (line.find(':') != std::string_view::npos) return false;
  if (line.find("\xEF\xBC\x9A") != std::string_view::npos) return false;  // full-width colon
  if (is_section_heading(line)) return false;
  if (is_rights_notice(line)) return false;
  return true;
}

// The significant text of lyrics, whole and line by line (empty lines
// dropped), from one cleaning.
struct SignificantLyrics {
  // Significant characters of all kept lines concatenated without separator, so a run can cross a
  // line break.
  std::u32string text;
  // One entry per line with at least one significant character, in order, repeats kept.
  std::vector<std::u32string> lines;
};

SignificantLyrics significant_lyrics(std::string_view value) {
  SignificantLyrics out;
  std::string cleaned = clean_lyrics(value);
  if (cleaned.empty()) return out;
  for (const auto& line : split_lines(cleaned)) {
    std::u32string sig = significant_codepoints(line);
    if (sig.empty()) continue;
    out.text += sig;
    out.lines.push_back(std::move(sig));
  }
  return out;
}

// Cleaned reference lines with 8 to 40 significant characters, in order.
std::vector<std::string> search_lines(std::string_view reference) {
  std::vector<std::string> out;
  std::string cleaned = clean_lyrics(reference);
  if (cleaned.empty()) return out;
  for (auto& line : split_lines(cleaned)) {
    size_t n = significant_codepoints(line).size();
    // Both bounds inclusive; the line is returned cleaned, not reduced to its significant
    // characters.
    if (n >= 8 && n <= 40) out.push_back(std::move(line));
  }
  return out;
}

// A zero or negative whole gives 0; otherwise e.g. 37 of 120 gives 30.833..., rounded to 30.8.
double percent_of(int part, int whole) {
  if (whole <= 0) return 0.0;
  return round_one_decimal(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// ---------------------------------------------------------------------------
// Suffix automaton with hashed transitions: linear size (at most 2n states and
// 3n transitions), expected constant time per transition lookup, whatever the
// alphabet.

class SuffixAutomaton {
 public:
  // Empties the automaton for a text of about `expected_length` symbols. The
  // storage of earlier texts is kept: fresh memory costs a page fault per page,
  // which dominates at these sizes.
  void reset(size_t expected_length) {
    // The slot capacity is the smallest power of two at least 3n + 8: n = 100 needs 308 and gets
    // 512. State 0 is the root, with link -1.
    states_.clear();
    edges_.clear();
    states_.reserve(2 * expected_length + 2);
    edges_.reserve(2 * expected_length + 4);
    // Texts need 1 to 3 transitions per character; the table starts at load
    // 0.5 for 1.5 and grows when a text needs more.
    size_t cap = 16;
    while (cap < 3 * expected_length + 8) cap <<= 1;
    set_capacity(cap);
    last_ = 0;
    new_state(0, -1);
  }

  // Online construction: cur is the state for the whole text so far. Walking suffix links from
  // last_, each state without a c-transition gets one to cur; the first state that has one decides
  // whether cur links to its target q or to a clone of q, which takes q's outgoing edges and
  // becomes the link of both q and cur.
  void extend(uint32_t c) {
    int cur = new_state(states_[last_].len + 1, -1);
    int p = last_;
    while (p != -1 && find(p, c) < 0) {
      add_edge(p, c, cur);
      p = states_[p].link;
    }
    if (p == -1) {
      states_[cur].link = 0;
    } else {
      int q = find(p, c);
      if (states_[p].len + 1 == states_[q].len) {
        states_[cur].link = q;
      } else {
        int clone = new_state(states_[p].len + 1, states_[q].link);
        // Iterates by index because add_edge appends to edges_ and may reallocate it, which keeps
        // indices valid but not references.
        for (int e = states_[q].head; e >= 0; e = edges_[e].next) add_edge(clone, edges_[e].sym, find(q, edges_[e].sym));
        // Transitions on c that still point to q are redirected to the clone along the suffix-link
        // chain; the first pointing elsewhere ends the walk. Redirection changes only a slot's
        // target, so edge and slot counts stay equal.
        while (p != -1) {
          size_t slot = find_slot(p, c);
          if (slots_[slot].state == kNoState || slots_[slot].to != q) break;
          slots_[slot].to = clone;
          p = states_[p].link;
        }
        states_[q].link = clone;
        states_[cur].link = clone;
      }
    }
    last_ = cur;
  }

  // Bytes held by the automaton's storage.
  size_t capacity_bytes() const {
    // Counts reserved capacity, not used size, since that is what stays allocated between calls.
    return states_.capacity() * sizeof(State) + edges_.capacity() * sizeof(Edge) + slots_.capacity() * sizeof(Slot);
  }

  // Gives the storage back (after an unusually long text).
  void release() {
    // Swapping with empty vectors frees the memory, which clear would keep. reset must run before
    // the next extend, since it rebuilds the slot table.
    std::vector<State>().swap(states_);
    std::vector<Edge>().swap(edges_);
    std::vector<Slot>().swap(slots_);
    last_ = 0;
  }

  // Longest substring of `b` that occurs in the text the automaton was built on.
  size_t longest_match(const std::vector<uint32_t>& b) const {
    // v is the state of the longest suffix of b's prefix read so far that occurs in the text, l
    // its length. On a missing transition the suffix link shortens the match to that state's len,
    // and at the root it restarts from zero. E.g. text "abab" and b "bax" give 2, for "ba".
    int v = 0;
    size_t l = 0;
    size_t best = 0;
    for (uint32_t c : b) {
      while (true) {
        int to = find(v, c);
        if (to >= 0) {
          v = to;
          ++l;
          break;
        }
        if (v == 0) {
          l = 0;
          break;
        }
        v = states_[v].link;
        l = static_cast<size_t>(states_[v].len);
      }
      best = std::max(best, l);
    }
    return best;
  }

 private:
  // Marks an empty slot, so no state id may reach this value.
  static constexpr uint32_t kNoState = std::numeric_limits<uint32_t>::max();

  struct State {
    int len;
    int link;
    int head;  // first of this state's edges (for copying them into a clone)
  };
  struct Edge {
    uint32_t sym;
    int next;
  };
  // One transition: (state, symbol) -> target, in an open-addressing table.
  struct Slot {
    uint32_t state;
    uint32_t sym;
    int to;
  };

  size_t slot_of(uint32_t state, uint32_t sym) const {
    // Fibonacci hashing: the top bits of the product mix every key bit.
    uint64_t key = (static_cast<uint64_t>(state) << 32) | sym;
    // shift_ keeps the top log2(capacity) bits of the product, which index the power-of-two table;
    // capacity 512 gives shift_ 55.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  // states_ may reallocate here, so callers hold indices, not references, across this call.
  int new_state(int len, int link) {
    states_.push_back(State{len, link, -1});
    return static_cast<int>(states_.size()) - 1;
  }

  // The slot holding (state, sym), or the empty slot where it would go.
  size_t find_slot(int state, uint32_t sym) const {
    // Linear probing; it ends because add_edge keeps the load at most one half, so an empty slot
    // is always reached.
    auto st = static_cast<uint32_t>(state);
    for (size_t s = slot_of(st, sym);; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.state == kNoState || (slot.state == st && slot.sym == sym)) return s;
    }
  }

  int find(int state, uint32_t sym) const {
    const Slot& slot = slots_[find_slot(state, sym)];
    return slot.state == kNoState ? -1 : slot.to;
  }

  void add_edge(int state, uint32_t sym, int to) {
    // Each add_edge fills exactly one new slot, so edges_.size() equals the occupied slots and
    // this check keeps them at most half the table; with 512 slots the 257th edge doubles it.
    if (2 * (edges_.size() + 1) > slots_.size()) grow();  // load above 0.5
    // Edges form a per-state list through next, newest first, used only to copy a state's
    // transitions into a clone.
    edges_.push_back(Edge{sym, states_[state].head});
    states_[state].head = static_cast<int>(edges_.size()) - 1;
    slots_[find_slot(state, sym)] = Slot{static_cast<uint32_t>(state), sym, to};
  }

  // cap must be a power of two: mask_ wraps probes and shift_ is 64 minus log2(cap).
  void set_capacity(size_t cap) {
    slots_.assign(cap, Slot{kNoState, 0, -1});
    mask_ = cap - 1;
    int bits = 0;
    while ((size_t{1} << bits) < cap) ++bits;
    shift_ = 64 - bits;
  }

  // Rehashes every occupied slot into a table twice the size; positions change because shift_
  // does.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    set_capacity(old.size() * 2);
    for (const Slot& slot : old) {
      if (slot.state != kNoState) slots_[find_slot(static_cast<int>(slot.state), slot.sym)] = slot;
    }
  }

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 60;
  int last_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string decode_html_references(std::string_view value) {
  // Invalid UTF-8 is replaced first, so the name scan can step by code point. Text without "&" is
  // returned unchanged.
  std::string text = core::is_valid_utf8(value) ? std::string(value) : core::utf8_lossy(value);
  if (text.find('&') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::string_view s = text;
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t j = amp + 1;
    // A numeric reference needs "&#" followed by a digit, or by "x" or "X" and a hex digit;
    // otherwise "&" is copied and scanning resumes at "#" as plain text.
    if (j < s.size() && s[j] == '#') {
      size_t k = j + 1;
      bool hex = false;
      if (k < s.size() && is_ascii_digit(s[k])) {
        hex = false;
      } else if (k + 1 < s.size() && (s[k] == 'x' || s[k] == 'X') && is_hex_digit(s[k + 1])) {
        hex = true;
        ++k;
      } else {
        out.push_back('&');
        i = j;
        continue;
      }
      uint64_t num = 0;
      while (k < s.size() && (hex ? is_hex_digit(s[k]) : is_ascii_digit(s[k]))) {
        // Digits are still consumed after the value passes 0x10FFFF, but it stops growing, so it
        // cannot overflow and stays out of range; e.g. "&#99999999;" stops at 9999999 and reaches
        // the out-of-range branch of append_numeric_reference.
        if (num <= 0x10FFFF) num = num * (hex ? 16 : 10) + static_cast<uint64_t>(hex ? hex_value(s[k]) : s[k] - '0');
        ++k;
      }
      if (k < s.size() && s[k] == ';') ++k;
      append_numeric_reference(out, num);
      i = k;
      continue;
    }
    // A name: up to 32 characters other than tab, LF, FF, space, "<", "&",
    // "#" and ";", then an optional ";".
    size_t k = j;
    int count = 0;
    // count is in code points, so a name of non-ASCII characters is bounded the same way.
    while (k < s.size() && count < 32) {
      char c = s[k];
      if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
      next_codepoint(s, k);
      ++count;
    }
    // Nothing name-like after "&", as in "& " or "&;", keeps the "&" as text.
    if (count == 0) {
      out.push_back('&');
      i = j;
      continue;
    }
    // The ";" becomes part of the looked-up name, so the lookup tells "name;" apart from a bare
    // legacy "name".
    if (k < s.size() && s[k] == ';') ++k;
    std::string_view name = s.substr(j, k - j);
    if (const char* v = find_entity(name)) {
      out += v;
      i = k;
      continue;
    }
    // The longest known prefix of at least two characters (legacy names
    // accepted without ";"), the rest kept as text. Entity names are ASCII,
    // so only ASCII prefixes can match.
    bool replaced = false;
    // Prefixes are tried from one character short of the whole name down to two; names of one or
    // two characters skip the loop. E.g. if "amp" is in the table, "&ampx" gives its value
    // followed by "x".
    for (size_t x = name.size() - 1; x >= 2; --x) {
      if (const char* v = find_entity(name.substr(0, x))) {
        out += v;
        out.append(name.substr(x));
        replaced = true;
        break;
      }
    }
    // An unknown name stays as written, including any ";".
    if (!replaced) {
      out.push_back('&');
      out.append(name);
    }
    i = k;
  }
  return out;
}

std::string clean_lyrics(std::string_view value) {
  std::string text = decode_html_references(value);
  std::string unified;
  unified.reserve(text.size());
  // CR and CRLF both become one LF: "a\r\nb\rc" gives "a\nb\nc".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified.push_back(text[i]);
    }
  }
  std::string out;
  bool first = true;
  // Per line: square-bracket tags, angle-bracket tags, zero-width spaces and surrounding white
  // space are removed in that order; lines keep_line rejects are dropped and the rest joined with
  // LF, so the result holds no empty line.
  for (const auto& raw : split_lines(unified)) {
    std::string line = remove_tags(raw, '[', ']');
    line = remove_tags(line, '<', '>');
    line = core::strip(remove_zero_width_spaces(line));
    if (!keep_line(line)) continue;
    if (!first) out.push_back('\n');
    out += line;
    first = false;
  }
  return out;
}

std::u32string significant_codepoints(std::string_view cleaned) {
  std::string valid;
  // next_codepoint relies on valid UTF-8, so other input is converted lossily first.
  if (!core::is_valid_utf8(cleaned)) {
    valid = core::utf8_lossy(cleaned);
    cleaned = valid;
  }
  std::u32string out;
  out.reserve(cleaned.size());
  size_t i = 0;
  while (i < cleaned.size()) append_significant(out, next_codepoint(cleaned, i));
  return out;
}

std::string normalize_lyrics(std::string_view value) { return to_utf8(significant_codepoints(clean_lyrics(value))); }

// An empty query counts as valid, meaning no query at all; otherwise it needs at least
// MIN_LYRIC_QUERY_SIGNIFICANT_CHARS significant characters.
bool lyric_query_is_valid(std::string_view value) {
  size_t n = significant_codepoints(clean_lyrics(value)).size();
  return n == 0 || n >= static_cast<size_t>(MIN_LYRIC_QUERY_SIGNIFICANT_CHARS);
}

bool reference_lyrics_is_valid(std::string_view value) {
  size_t n = significant_codepoints(clean_lyrics(value)).size();
  return n == 0 || n >= static_cast<size_t>(MIN_REFERENCE_LYRICS_SIGNIFICANT_CHARS);
}

// Picks the cleaned line with the most significant characters among those with 8 to 40, the first
// on ties, and returns its first 80 code points. Without such a line, the first 24 significant
// characters of the whole text are used, which may be empty.
std::string lyric_search_query(std::string_view reference) {
  std::string cleaned = clean_lyrics(reference);
  const std::string* best = nullptr;
  size_t best_len = 0;
  std::vector<std::string> lines = cleaned.empty() ? std::vector<std::string>{} : split_lines(cleaned);
  for (const auto& line : lines) {
    size_t n = significant_codepoints(line).size();
    if (n >= 8 && n <= 40 && n > best_len) {
      best = &line;
      best_len = n;
    }
  }
  if (best != nullptr) return utf8_head(*best, 80);
  std::u32string sig = significant_codepoints(cleaned);
  return to_utf8(std::u32string_view(sig).substr(0, 24));
}

// Candidates in order: primary_query, then the first, middle and last search lines (indices 0, 2
// and 4 for five lines), or the single best query when no line qualifies. Each is stripped and cut
// to 80 code points; those with no significant characters or the same significant form as an
// earlier one are skipped, and at most limit remain.
std::vector<std::string> lyric_search_queries(std::string_view reference, std::string_view primary_query, int limit) {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  std::vector<std::string> candidates;
  candidates.emplace_back(primary_query);
  std::vector<std::string> lines = search_lines(reference);
  if (!lines.empty()) {
    candidates.push_back(lines.front());
    candidates.push_back(lines[lines.size() / 2]);
    candidates.push_back(lines.back());
  } else if (!core::strip(reference).empty()) {
    candidates.push_back(lyric_search_query(reference));
  }
  std::vector<std::u32string> seen;
  for (const auto& candidate : candidates) {
    std::string value = utf8_head(core::strip(core::utf8_lossy(candidate)), 80);
    std::u32string sig = significant_codepoints(clean_lyrics(value));
    if (sig.empty()) continue;
    if (std::find(seen.begin(), seen.end(), sig) != seen.end()) continue;
    seen.push_back(std::move(sig));
    out.push_back(std::move(value));
  }
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Compares significant forms of the whole texts, so a query can match across a line break and
// regardless of case or punctuation.
bool lyric_query_matches(std::string_view lyrics, std::string_view query) {
  std::u32string q = significant_codepoints(clean_lyrics(query));
  if (q.empty()) return false;
  std::u32string text = significant_codepoints(clean_lyrics(lyrics));
  if (text.empty()) return false;
  return text.find(q) != std::u32string::npos;
}

// Prefers the first cleaned line whose own significant form contains the query, returned with its
// neighbours joined by " / " and cut to limit code points; a limit of zero or less gives an empty
// string.
std::string lyric_match_excerpt(std::string_view lyrics, std::string_view query, int limit) {
  std::string cleaned = clean_lyrics(lyrics);
  std::u32string q = significant_codepoints(clean_lyrics(query));
  if (cleaned.empty() || q.empty()) return "";
  size_t cut = limit > 0 ? static_cast<size_t>(limit) : 0;
  std::vector<std::string> lines = split_lines(cleaned);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (significant_codepoints(lines[i]).find(q) == std::u32string::npos) continue;
    std::vector<std::string> parts;
    if (i > 0) parts.push_back(lines[i - 1]);
    parts.push_back(lines[i]);
    if (i + 1 < lines.size()) parts.push_back(lines[i + 1]);
    return utf8_head(core::join(parts, " / "), cut);
  }
  // A query found only across lines falls back to the significant text, starting up to 24
  // characters before the match: a match at 30 starts at 6.
  std::u32string whole = significant_codepoints(cleaned);
  size_t p = whole.find(q);
  if (p == std::u32string::npos) return "";
  size_t start = p > 24 ? p - 24 : 0;
  return to_utf8(std::u32string_view(whole).substr(start, cut));
}

size_t longest_common_run(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  // The automaton is built on a and b is streamed through it; an empty side gives 0 without
  // touching it.
  if (a.empty() || b.empty()) return 0;
  // One automaton per thread, reused from call to call.
  // Storage up to this size stays with the thread (reference lyrics of 50,000
  // characters need about 6 MB); larger texts give theirs back.
  static constexpr size_t kKeepBytes = size_t{16} << 20;
  // thread_local gives each thread its own automaton, so concurrent calls do not share one and
  // each thread reuses its storage.
  thread_local SuffixAutomaton sam;
  sam.reset(a.size());
  for (uint32_t c : a) sam.extend(c);
  size_t best = sam.longest_match(b);
  // Storage above 16 MiB is released after the call; smaller storage stays for the next call.
  if (sam.capacity_bytes() > kKeepBytes) sam.release();
  return best;
}

size_t longest_common_substring_length(std::u32string_view a, std::u32string_view b) {
  std::vector<uint32_t> av(a.begin(), a.end());
  std::vector<uint32_t> bv(b.begin(), b.end());
  // Build on the shorter text: the automaton is the larger structure.
  if (av.size() > bv.size()) std::swap(av, bv);
  return longest_common_run(av, bv);
}

// Empty significant text on either side returns with only reference_chars filled; the other fields
// keep LyricCoverage's defaults.
LyricCoverage lyric_coverage(std::string_view reference, std::string_view platform_lyrics) {
  LyricCoverage cov;
  SignificantLyrics r = significant_lyrics(reference);
  SignificantLyrics p = significant_lyrics(platform_lyrics);
  cov.reference_chars = static_cast<int>(r.text.size());
  if (r.text.empty() || p.text.empty()) return cov;

  // The longest common character run as a share of the reference's significant characters, e.g.
  // 450 of 600 gives 75.0.
  cov.matched_chars = static_cast<int>(longest_common_substring_length(r.text, p.text));
  cov.char_percent = percent_of(cov.matched_chars, cov.reference_chars);

  // Lines become symbols: equal lines share an id. Reference lines are taken
  // once each (first occurrence); platform lines keep their repeats, and those
  // unknown to the reference get an id that the reference does not contain.
  std::unordered_map<std::u32string, uint32_t> ids;
  std::vector<uint32_t> ref_ids;
  ref_ids.reserve(r.lines.size());
  for (auto& line : r.lines) {
    // The id argument is the map size before insertion. Reference lines A, B, A, C get ref_ids [0,
    // 1, 2]; platform lines A, B, D, C become [0, 1, 3, 2], with 3 for the unknown D, so the
    // longest run is A, B: 2 of 3 lines, 66.7%.
    auto [it, inserted] = ids.emplace(std::move(line), static_cast<uint32_t>(ids.size()));
    if (inserted) ref_ids.push_back(it->second);
  }
  cov.reference_lines = static_cast<int>(ref_ids.size());
  // All unknown platform lines share this id; since ref_ids never holds it, a run cannot pass
  // through them.
  const auto unknown = static_cast<uint32_t>(ids.size());
  std::vector<uint32_t> plat_ids;
  plat_ids.reserve(p.lines.size());
  for (const auto& line : p.lines) {
    auto it = ids.find(line);
    plat_ids.push_back(it == ids.end() ? unknown : it->second);
  }
  cov.matched_lines = static_cast<int>(longest_common_run(ref_ids, plat_ids));
  cov.line_percent = percent_of(cov.matched_lines, cov.reference_lines);
  return cov;
}

std::string lyric_coverage_label(const LyricCoverage& c) {
  return fmt::format("歌词连续雷同度 {:.1f}%（最长连续 {}/{} 字）；连续行雷同度 {:.1f}%（最长连续 {}/{} 行）",
                     c.char_percent, c.matched_chars, c.reference_chars, c.line_percent, c.matched_lines,
                     c.reference_lines);
}

// Null means no coverage and is never substantial.
bool lyric_coverage_is_substantial(const LyricCoverage* coverage) {
  return coverage != nullptr && coverage->matched_lines >= SUBSTANTIAL_LYRIC_MATCHED_LINES;
}

bool lyric_coverage_is_substantial(const std::optional<LyricCoverage>& coverage) {
  return coverage.has_value() && lyric_coverage_is_substantial(&*coverage);
}

nlohmann::ordered_json lyric_coverage_to_json(const LyricCoverage& c) {
  // ordered_json keeps the keys in this order in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["matched_chars"] = c.matched_chars;
  j["reference_chars"] = c.reference_chars;
  j["char_percent"] = c.char_percent;
  j["matched_lines"] = c.matched_lines;
  j["reference_lines"] = c.reference_lines;
  j["line_percent"] = c.line_percent;
  return j;
}

// Non-objects give nullopt; a missing or non-numeric field reads as 0. Integer fields are
// truncated toward zero, e.g. 12.9 gives 12, and values outside int's range give 0.
std::optional<LyricCoverage> lyric_coverage_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  auto int_of = [&](const char* key) -> int {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return 0;
    double d = it->get<double>();
    if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())) return 0;
    return static_cast<int>(d);
  };
  auto double_of = [&](const char* key) -> double {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return 0.0;
    return it->get<double>();
  };
  LyricCoverage c;
  c.matched_chars = int_of("matched_chars");
  c.reference_chars = int_of("reference_chars");
  c.char_percent = double_of("char_percent");
  c.matched_lines = int_of("matched_lines");
  c.reference_lines = int_of("reference_lines");
  c.line_percent = double_of("line_percent");
  return c;
}

// Rounds by printing with one decimal and parsing back, so the value matches what "%.1f" shows:
// 66.666... gives 66.7.
double round_one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return std::strtod(buf, nullptr);
}

}  // namespace quorvane::matching
