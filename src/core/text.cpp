/*
 * Implements the text helpers over raw bytes. A private decoder, decode_one, checks one UTF-8 code
 * point at a time and backs strip, is_valid_utf8 and utf8_lossy. The counting helpers only test
 * continuation-byte bit patterns and trust their input. The remaining helpers act on ASCII bytes
 * and leave other bytes untouched.
 */
#include "core/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace quorvane::core {

namespace {

// Decodes one code point at s[i]; returns its length, 0 when invalid.
size_t decode_one(std::string_view s, size_t i, char32_t& cp) {
  // The caller must pass i < s.size(). The lead byte fixes the length and the smallest code point
  // that length may hold. Overlong forms (C0 80 decodes to 0, which is below 0x80), values past
  // 0x10FFFF, surrogates, truncated sequences and bad continuation bytes all give 0.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = p[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space_cp(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A covers the remaining spaces of the set.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string strip(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end) {
    char32_t cp;
    size_t len = decode_one(s, begin, cp);
    // An invalid sequence stops the trim, so any whitespace behind it stays.
    if (len == 0 || !is_space_cp(cp)) break;
    begin += len;
  }
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t len = decode_one(s, start, cp);
    // start + len must reach end exactly. If the backward step lands on a lead byte whose sequence
    // does not end at end, the trim stops.
    if (len == 0 || start + len != end || !is_space_cp(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_truthy(std::string_view s) {
  std::string v = ascii_lower(strip(s));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    // Only ASCII blanks split here, unlike strip, so U+3000 stays inside a piece.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// substr clamps its length, so a prefix longer than s just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decode_one(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decode_one(s, i, cp);
    if (len == 0) {
      // Writes the UTF-8 bytes of U+FFFD once per broken sequence. For "a\xE4\xB8", E4 is
      // truncated and gives the replacement, and B8 is skipped with it, leaving "a" plus U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
      // Skip the continuation bytes of the broken sequence.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9 gives 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Counts each byte that is not a continuation byte (10xxxxxx), which is one per code point in
    // valid text.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string utf8_prefix(std::string_view s, size_t max_chars) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts at the lead byte of the first code point past the limit. "héllo" with 2 gives "hé",
      // and a limit of 0 gives empty.
      if (count == max_chars) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

std::optional<long long> parse_integer(std::string_view raw) {
  std::string s = strip(raw);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return std::nullopt;
  // Only digits may follow the sign, so strtoll consumes the whole string. " -42 " gives -42,
  // while "+", "1e3" and values beyond long long give none.
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts, so an empty list gives "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quorvane::core
