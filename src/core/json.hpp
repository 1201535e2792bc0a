// JSON as every answer and file of the system writes it: keys in the order
// they were set, non-ASCII characters written as themselves.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvane {

using Json = nlohmann::ordered_json;

namespace core {

// Compact text (", " and ": " separators are not needed by any reader).
// Invalid UTF-8 inside strings is replaced, never thrown on.
std::string dump_json(const Json& value);
// Indented by `indent` blanks.
std::string dump_json_pretty(const Json& value, int indent = 2);
// Parses text; throws nlohmann::json::exception on bad input.
Json parse_json(const std::string& text);

}  // namespace core
}  // namespace quorvane
