/*
 * Creates a folder named prefix, dash and 12 random hex characters, and removes it with its
 * contents on destruction.
 */
#include "support/temp_dir.hpp"

#include "core/encoding.hpp"

namespace quorvane::testing {

TempDir::TempDir(const std::string& prefix) {
  path_ = std::filesystem::temp_directory_path() / (prefix + "-" + core::random_hex(12));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quorvane::testing
