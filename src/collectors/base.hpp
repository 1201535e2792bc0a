// Registration of the platform collectors into the process-wide registry and
// small helpers the collectors share (form encoding of query strings, base
// URLs of the outside hosts).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvane::collectors {

// Adds every collector of this build to execution::COLLECTORS(). Safe to call
// more than once and from any thread.
void register_collectors();

// application/x-www-form-urlencoded pairs in the given order (UTF-8, space as
// "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// config().host_url(name) without trailing slashes.
std::string host_base(const std::string& name);

}  // namespace quorvane::collectors
