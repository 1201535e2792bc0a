/*
 * Builds a deflate-compressed zip archive entirely in memory and returns its bytes. A libzip
 * buffer source is the archive's backing store: entries are added from the caller's strings,
 * closing the archive writes them into that source, and the source is then reopened and read back
 * in 64 KiB chunks. Any libzip failure throws std::runtime_error.
 */
#include "core/zip_writer.hpp"

#include <zip.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace quorvane::core {

std::string build_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!source) throw std::runtime_error("zip buffer: " + std::string(zip_error_strerror(&error)));
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(source);
    throw std::runtime_error("zip open: " + std::string(zip_error_strerror(&error)));
  }
  // This extra reference keeps the buffer source alive after zip_close drops the archive's own, so
  // the written bytes can be read back; each later exit path frees it once.
  zip_source_keep(source);
  auto fail = [&](const std::string& what) {
    std::string message = what + ": " + zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(source);
    throw std::runtime_error(message);
  };
  for (const auto& [name, data] : entries) {
    // libzip reads the data when the archive is closed; the caller's strings
    // outlive this function's use of them.
    zip_source_t* entry = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!entry) fail("zip entry " + name);
    // With ZIP_FL_OVERWRITE, a repeated name replaces the earlier entry, so the last pair with
    // that name wins.
    zip_int64_t index = zip_file_add(archive, name.c_str(), entry, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(entry);
      fail("zip add " + name);
    }
    // Deflate level 6 is set per entry after it is added.
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) < 0) {
      fail("zip compression " + name);
    }
  }
  if (zip_close(archive) < 0) fail("zip close");

  std::string out;
  if (zip_source_open(source) < 0) {
    zip_source_free(source);
    throw std::runtime_error("zip read back");
  }
  char chunk[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(source, chunk, sizeof chunk);
    if (n < 0) {
      zip_source_close(source);
      zip_source_free(source);
      throw std::runtime_error("zip read back");
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(source);
  zip_source_free(source);
  return out;
}

}  // namespace quorvane::core
