// Writing a file whole or not at all, for every file the program keeps outside SQLite.
//
// Contract: the content goes to a temporary name in the file's own folder (so the rename
// cannot cross file systems), is written and fsync'ed, then renamed over the final name, and
// the folder is fsync'ed so that the rename itself survives a crash. Readers see the old file
// or the new one, never a part; after a crash at any point the final name holds one of the two.
// A failure throws std::system_error carrying the errno value, removes the temporary file and
// leaves any earlier file untouched.
//
// Thread-safety: separate calls may run at once, also for the same final name (each uses a
// temporary name of its own; the last rename wins).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace bracken::util {

// True when `error` says a write found no room: no space left on the device (ENOSPC) or the
// user's quota used up (EDQUOT). Both are cured by freeing space, not by trying again.
bool is_disk_full(const std::error_code& error) noexcept;

// A file being written under a temporary name; commit() puts it in place. Destroying it
// without a commit removes the temporary file. Not thread-safe: one writer per object.
class AtomicFile {
 public:
  // Creates the temporary file beside `file` with the permission bits `mode`.
  explicit AtomicFile(std::filesystem::path file, unsigned mode = 0644);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  // fsync, close, rename over the final name, fsync the folder. Once only.
  void commit();

 private:
  std::filesystem::path file_;
  std::string temp_;
  int fd_ = -1;
};

// Writes `content` as the whole of `file`, with the permission bits `mode`.
void write_file_atomically(const std::filesystem::path& file, std::string_view content, unsigned mode = 0644);

// Copies `source` to `file`, whole or not at all.
void copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& file,
                          unsigned mode = 0644);

// Renames `from` (a file already written and fsync'ed) over `to` in the same folder, and
// fsyncs the folder: the last step of a write that cannot go through AtomicFile, such as a
// download resumed across attempts.
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bracken::util
