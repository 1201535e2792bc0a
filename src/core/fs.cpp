/*
 * Implements the file helpers: std::ifstream does the reads, and C stdio plus std::filesystem do
 * the write-then-rename replacement. Reads report failure as none, while the writer throws.
 */
#include "core/fs.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quorvane::core {

namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to the end of the stream in binary mode. An empty file gives an empty string, not none.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> read_file_tail(const fs::path& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  // Starts max_bytes before the end, or at 0. A 10-byte file with max_bytes 4 starts at offset 6
  // and returns the last 4 bytes.
  std::streamoff start = size > static_cast<std::streamoff>(max_bytes) ? size - static_cast<std::streamoff>(max_bytes) : 0;
  in.seekg(start);
  std::string data(static_cast<size_t>(size - start), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Trims to what was actually read, in case the file shrank after its size was taken.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

void atomic_write_file(const fs::path& path, const std::string& data, const std::optional<fs::path>& temp) {
  fs::path tmp = temp ? *temp : fs::path(path.string() + ".tmp");
  std::error_code ec;
  // A failure to create the folder is not reported here; it shows up as the fopen failure below.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  {
    std::FILE* f = std::fopen(tmp.string().c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
    // Empty data skips fwrite, so written stays 0, which still equals data.size().
    size_t written = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), f);
    bool ok = written == data.size() && std::fflush(f) == 0;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, path, ec);
  // When the rename fails, the temporary file is removed and the target keeps its earlier
  // contents.
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error("cannot replace " + path.string() + ": " + ec.message());
  }
}

}  // namespace quorvane::core
