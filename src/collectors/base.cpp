/*
 * Registers the collector for its platform key in the shared registry and provides two helpers
 * collectors use: URL form encoding of key/value pairs and the configured base URL of a named host
 * without trailing slashes.
 */
#include "collectors/base.hpp"

#include <mutex>

#include "collectors/netease.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "execution/models.hpp"

namespace quorvane::collectors {

void register_collectors() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls register the factory only once.
  std::call_once(once, [] {
    execution::COLLECTORS().add("网易", [](execution::CollectorContext context) {
      return std::unique_ptr<execution::BaseCollector>(new NeteaseCollector(std::move(context)));
    });
  });
}

namespace {
// Unreserved ASCII is kept and a space becomes '+'; every other byte, including each byte of a
// multibyte UTF-8 character, becomes %XX in uppercase hex, so "a b/" becomes "a+b%2F".
void encode_into(std::string& out, const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}
}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // '&' is written only between pairs, so an empty list gives an empty string.
    if (!out.empty()) out.push_back('&');
    encode_into(out, key);
    out.push_back('=');
    encode_into(out, value);
  }
  return out;
}

// Trailing slashes are stripped so a path that starts with '/' can be appended without doubling
// it.
std::string host_base(const std::string& name) { return core::strip_trailing_slashes(config().host_url(name)); }

}  // namespace quorvane::collectors
