/*
 * Gathers failures of the write steps in one flag, so that a single place removes the temporary
 * file and throws, and reads whole files back.
 */
#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace rns::detail {

void write_file_atomically(const std::filesystem::path& file, ByteView data, unsigned mode) {
  std::string tmp = file.string() + ".tmpXXXXXX";
  // mkstemp replaces the X's in place, so tmp holds the real name from here on.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  std::size_t written = 0;
  while (ok && written < data.size()) {
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next call starts at byte
    // 4 with 6 left.
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Kept now because close and unlink may overwrite errno.
  const int saved = errno;
  // close stands first so that it runs even when an earlier step failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = ok ? errno : saved;
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(err));
  }
  // The rename is an entry in the folder: only the folder's own fsync makes it durable.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw std::runtime_error("cannot open " + dir.string() + ": " + std::strerror(errno));
  const bool synced = ::fsync(dir_fd) == 0;
  const int sync_error = errno;
  ::close(dir_fd);
  if (!synced) throw std::runtime_error("cannot sync " + dir.string() + ": " + std::strerror(sync_error));
}

// An existing but empty file gives empty Bytes, not nullopt.
std::optional<Bytes> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace rns::detail
