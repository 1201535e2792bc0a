// Builds a zip archive in memory (deflate), entries in the order given.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvane::core {

// Throws std::runtime_error when the archive cannot be built.
std::string build_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace quorvane::core
