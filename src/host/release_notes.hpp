// The release notes carried by the application, newest first, and the
// document the page reads from its script element.
#pragma once

#include <string>

#include "core/json.hpp"

namespace quorvane::host {

// {"current_version": ..., "releases": [{version, date, title, items}]}.
Json release_notes_payload();
// Compact JSON with every "<" written as \u003c, inert inside a script element.
std::string release_notes_json();

}  // namespace quorvane::host
