/*
 * Creates a new file (failing if the path already exists), writes all of the data, fsyncs it and
 * returns the size the file reports; each failure closes the descriptor and throws
 * std::runtime_error with the system's text.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorvane::platform {

long long write_new_file_synced(const std::filesystem::path& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    throw std::runtime_error(std::strerror(err));
  };
  size_t done = 0;
  // Short writes resume from the offset already reached, and EINTR simply retries.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  if (::close(fd) != 0) throw std::runtime_error(std::strerror(errno));
  return static_cast<long long>(st.st_size);
}

}  // namespace quorvane::platform
