/*
 * Wraps nlohmann dump and parse with fixed settings: compact or indented output, non-ASCII kept as
 * it is, and invalid UTF-8 replaced.
 */
#include "core/json.hpp"

namespace quorvane::core {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json parse_json(const std::string& text) { return Json::parse(text); }

}  // namespace quorvane::core
