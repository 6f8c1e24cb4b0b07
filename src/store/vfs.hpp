// A SQLite VFS over "unix" that keeps a database file's memory map across read transactions.
//
// Why: in WAL mode, a read transaction that finds the log changed since the connection's last
// one drops its page cache and asks the file to unmap the whole database (xUnfetch of offset 0
// with no page). Every statement outside a transaction is a read transaction of its own, so
// while a background job commits, each search unmapped and mapped again the whole file a few
// times: hundreds of thousands of minor faults a second and a third of the search thread's time
// in the kernel. This VFS skips those whole-map drops when that is sound, and forwards every
// other call to "unix" unchanged.
//
// Why keeping the map is sound, and where it is not done:
//   - On Linux, a shared map of a file always shows the file's current contents (it is the
//     page cache itself), whatever wrote them with write(): old pages in the map read as what is
//     in the file now, exactly as a fresh map would. Elsewhere this need not hold, so on other
//     systems every call is forwarded.
//   - In WAL mode, the pages a reader takes from the database file are never rewritten under its
//     snapshot: a checkpoint copies back only frames that every reader's snapshot already sees.
//     The file is known to be in WAL mode while its shared-memory index is mapped (xShmMap
//     without xShmUnmap since). In rollback-journal mode, or WAL with exclusive locking (no
//     shared memory), every call is forwarded.
//   - The map must not reach past the end of the file: touching it there raises SIGBUS. The file
//     shrinks through VACUUM, a truncating checkpoint or auto-vacuum. So the largest size the map
//     may have been given is tracked (the file's size after every call that can make or grow a
//     map: a fetch past what the map was known to hold, a size hint, a new map limit), and a
//     whole-map drop is forwarded whenever the file is now smaller than that.
//   - SQLite's pager asks for whole-map drops only when its snapshot changed or the file may
//     have shrunk; with the map off (mmap_size 0) it never fetches, and nothing differs.
//
// Thread-safety: register_kept_map_vfs() may be called from any thread, any number of times.
// Each open file is used under its connection's lock, as SQLite does with every VFS.
#pragma once

#include <cstdint>

namespace bracken::store {

// The name of the VFS, for sqlite3_open_v2 (and Connection).
inline constexpr const char* KEPT_MAP_VFS = "bracken-unix";

// Registers the VFS (not as the default) the first time it is called; returns its name.
// Throws Error when SQLite has no "unix" VFS to wrap or refuses the registration.
const char* register_kept_map_vfs();

// Whole-map drops seen by every file of the VFS since the process started: those skipped (the
// map kept) and those forwarded to "unix" (the file shrank, or the map is not known to be safe
// to keep). For tests and diagnostics; the counts are only ever read, never reset.
struct KeptMapCounts {
  std::uint64_t kept = 0;
  std::uint64_t dropped = 0;
};
KeptMapCounts kept_map_counts();

}  // namespace bracken::store
