// Writing a new file all the way to the disk: created exclusively (never
// over an existing file), written, flushed and synced.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::platform {

// Creates `path` (which must not exist), writes `data`, forces it to the
// disk and returns the file's size as the system reports it afterwards.
// Throws std::runtime_error with the system's reason on failure; a file it
// created stays for the caller to remove.
long long write_new_file_synced(const std::filesystem::path& path, const std::string& data);

}  // namespace quorvane::platform
