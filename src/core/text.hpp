// Small text helpers shared by every subsystem: blanks, case, truthy values,
// UTF-8 checks. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// Removes surrounding whitespace (ASCII blanks and Unicode spaces such as
// U+3000, as Python's str.strip does).
std::string strip(std::string_view s);
// ASCII lower-casing (enough for keywords, hosts and yes/no values).
std::string ascii_lower(std::string_view s);
// "1", "true", "yes", "on" in any case, surrounding blanks ignored.
bool is_truthy(std::string_view s);
// Splits at runs of whitespace; empty pieces dropped.
std::vector<std::string> split_blanks(std::string_view s);
// Removes every "/" at the end.
std::string strip_trailing_slashes(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view s);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Number of Unicode code points (assumes valid UTF-8).
size_t utf8_length(std::string_view s);
// At most max_chars code points from the start.
std::string utf8_prefix(std::string_view s, size_t max_chars);

// A decimal integer with optional sign and surrounding blanks, else none.
std::optional<long long> parse_integer(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace quorvane::core
