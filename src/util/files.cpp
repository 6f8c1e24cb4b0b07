/*
 * Builds new content under a temporary name and swaps it in by rename. The two atomic helpers
 * drive one AtomicFile through construction, writes and a single commit; rename_durably takes only
 * the rename and the folder sync. Ownership sits in two members: fd_ is open while not negative,
 * and temp_ names a file to delete while not empty. Errors are thrown through fail, and the
 * destructor then cleans up by those two members.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace bracken::util {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The rename is an entry in the folder: only the folder's own fsync makes it durable.
void sync_folder(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno, "Cannot open the folder " + dir.string());
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the fsync error is kept first.
  const int error = errno;
  ::close(fd);
  if (rc != 0) fail(error, "Cannot sync the folder " + dir.string());
}

}  // namespace

bool is_disk_full(const std::error_code& error) noexcept {
  // Compared as conditions, so that errno values in the system category match as well.
  return error == std::errc::no_space_on_device || error == std::error_condition(EDQUOT, std::generic_category());
}

AtomicFile::AtomicFile(std::filesystem::path file, unsigned mode) : file_(std::move(file)) {
  temp_ = file_.string() + ".tmp-XXXXXX";
  fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) fail(errno, "Cannot create a file beside " + file_.string());
  // mkostemp creates the file with mode 0600, and fchmod is not masked by the umask. The
  // destructor does not run when a constructor throws, so descriptor and name are released here by
  // hand.
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
    const int error = errno;
    ::close(fd_);
    ::unlink(temp_.c_str());
    fd_ = -1;
    fail(error, "Cannot set the permissions of " + temp_);
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  // write may take only part of the bytes, so the view shrinks by what was taken and the rest goes
  // out in the next round.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "Cannot write " + file_.string());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AtomicFile::commit() {
  if (::fsync(fd_) != 0) fail(errno, "Cannot write " + file_.string());
  const int rc = ::close(fd_);
  // Reset before the result is checked, so that the destructor does not close the descriptor a
  // second time when close fails.
  fd_ = -1;
  if (rc != 0) fail(errno, "Cannot write " + file_.string());
  if (::rename(temp_.c_str(), file_.c_str()) != 0) fail(errno, "Cannot write " + file_.string());
  // After the rename the temporary name is gone, so the destructor must have nothing to remove.
  temp_.clear();
  sync_folder(file_);
}

void write_file_atomically(const std::filesystem::path& file, std::string_view content, unsigned mode) {
  AtomicFile out(file, mode);
  out.write(content);
  out.commit();
}

void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& file, unsigned mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno, "Cannot read " + source.string());
  // Closes the source on return and on the throws below alike.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  AtomicFile out(file, mode);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "Cannot read " + source.string());
    if (n == 0) break;
    out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  out.commit();
}

void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, "Cannot rename " + from.string() + " to " + to.string());
  sync_folder(to);
}

}  // namespace bracken::util
