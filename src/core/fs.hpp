// File helpers: whole-file reads and the one way the system replaces a file
// (a temporary file beside it, then one rename). Safe from any thread; two
// writers of the same file must be serialised by their owner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::core {

// Reads the whole file; none when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The last `max_bytes` bytes of the file (the whole file when shorter).
std::optional<std::string> read_file_tail(const std::filesystem::path& path, size_t max_bytes);

// Writes `data` to `temp` (default: `path` + ".tmp"), flushes it to disk and
// renames it over `path`. Creates the parent folder. Throws std::runtime_error
// on failure and leaves `path` untouched.
void atomic_write_file(const std::filesystem::path& path, const std::string& data,
                       const std::optional<std::filesystem::path>& temp = std::nullopt);

}  // namespace quorvane::core
