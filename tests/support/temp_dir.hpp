// A folder under the system's temporary directory, removed on destruction.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::testing
