// Encodings and identifiers: base64, SHA-256, random hexadecimal ids and
// version-4 UUIDs, constant-time comparison. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with "=" padding; any other character, a wrong length or
// wrong padding gives none.
std::optional<std::string> base64_decode_strict(std::string_view text);

std::string sha256_hex(std::string_view bytes);
// `n` lower-case hexadecimal characters of a random 128-bit identifier.
std::string random_hex(size_t n);
std::string uuid4();

// True when both byte strings are equal; the time taken does not depend on
// where they first differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace quorvane::core
