#include "store/vfs.hpp"

#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace bracken::store {
namespace {

#ifdef __linux__
constexpr bool COHERENT_SHARED_MAPS = true;
#else
constexpr bool COHERENT_SHARED_MAPS = false;
#endif

std::atomic<std::uint64_t> kept_drops{0};
std::atomic<std::uint64_t> forwarded_drops{0};

// An open file of this VFS: the base SQLite sees (its pMethods are ours), our bookkeeping, then
// the "unix" file itself, which "unix" fills in and which every call is forwarded to.
struct KeptMapFile {
  sqlite3_file base;
  // Main database files only: journals, logs and temporary files are forwarded untouched.
  bool main_db;
  // The shared-memory index is mapped: the file is in WAL mode.
  bool wal;
  // No map of the file reaches past this many bytes: the largest file size seen after a call
  // that could have made or grown the map since it was last dropped (0: no map is known).
  sqlite3_int64 map_bound;
  // Pages up to here have been handed out from the current map, so the map holds at least this
  // much and a fetch within it cannot have remapped (a fetch past it might have).
  sqlite3_int64 served;
};

// The "unix" file sits after our struct, aligned as SQLite aligns its own.
constexpr std::size_t REAL_OFFSET = (sizeof(KeptMapFile) + 7) & ~std::size_t{7};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + REAL_OFFSET); }
KeptMapFile* self(sqlite3_file* f) { return reinterpret_cast<KeptMapFile*>(f); }
sqlite3_vfs* unix_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// After a call that may have mapped the file at its current size: the map is at most that big.
void note_possible_map_growth(sqlite3_file* f) {
  sqlite3_int64 size = 0;
  sqlite3_file* r = real(f);
  if (r->pMethods->xFileSize(r, &size) != SQLITE_OK) {
    // Unknown: no later whole-map drop is skipped until the map has been dropped for real.
    self(f)->map_bound = -1;
    return;
  }
  if (self(f)->map_bound >= 0) self(f)->map_bound = std::max(self(f)->map_bound, size);
}

void forget_map(KeptMapFile* k) {
  k->map_bound = 0;
  k->served = 0;
}

// ---- io methods: forwarded, save the map's bookkeeping ----

int x_close(sqlite3_file* f) {
  sqlite3_file* r = real(f);
  const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}
int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buf, amount, offset);
}
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xWrite(real(f), buf, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  // "unix" shortens the usable part of its map to the new size itself; no page past it may be
  // counted as served any more.
  KeptMapFile* k = self(f);
  k->served = std::min(k->served, size);
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  const int rc = real(f)->pMethods->xFileControl(real(f), op, arg);
  // A size hint may extend the file and map it to its new size; a new map limit remaps it.
  if (self(f)->main_db && (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_MMAP_SIZE)) {
    self(f)->served = 0;
    note_possible_map_growth(f);
  }
  return rc;
}
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const int rc = real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  if (rc == SQLITE_OK) self(f)->wal = true;
  return rc;
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  self(f)->wal = false;
  return real(f)->pMethods->xShmUnmap(real(f), delete_flag);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  const int rc = real(f)->pMethods->xFetch(real(f), offset, amount, out);
  KeptMapFile* k = self(f);
  if (rc == SQLITE_OK && *out && k->main_db) {
    const sqlite3_int64 end = offset + amount;
    // Within what the map has served it cannot have been remapped: no look at the file's size
    // for the thousands of pages a search reads, only when the map may have grown.
    if (end > k->served) {
      note_possible_map_growth(f);
      k->served = end;
    }
  }
  return rc;
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  KeptMapFile* k = self(f);
  if (offset == 0 && page == nullptr && k->main_db) {
    // "Drop the whole map": kept while the map is known to lie within the file.
    sqlite3_int64 size = -1;
    sqlite3_file* r = real(f);
    if (COHERENT_SHARED_MAPS && k->wal && k->map_bound > 0 && r->pMethods->xFileSize(r, &size) == SQLITE_OK &&
        size >= k->map_bound) {
      kept_drops.fetch_add(1, std::memory_order_relaxed);
      return SQLITE_OK;
    }
    forwarded_drops.fetch_add(1, std::memory_order_relaxed);
    forget_map(k);
  }
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// One table per version of "unix"'s methods, so that SQLite never calls past what the real file
// has (version 1: no shared memory, 2: no map).
constexpr sqlite3_io_methods methods_of(int version) {
  return sqlite3_io_methods{version,
                            x_close,
                            x_read,
                            x_write,
                            x_truncate,
                            x_sync,
                            x_file_size,
                            x_lock,
                            x_unlock,
                            x_check_reserved_lock,
                            x_file_control,
                            x_sector_size,
                            x_device_characteristics,
                            version >= 2 ? x_shm_map : nullptr,
                            version >= 2 ? x_shm_lock : nullptr,
                            version >= 2 ? x_shm_barrier : nullptr,
                            version >= 2 ? x_shm_unmap : nullptr,
                            version >= 3 ? x_fetch : nullptr,
                            version >= 3 ? x_unfetch : nullptr};
}
const sqlite3_io_methods METHODS[] = {methods_of(1), methods_of(2), methods_of(3)};

// ---- vfs methods ----

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  KeptMapFile* k = self(f);
  k->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  k->wal = false;
  forget_map(k);
  sqlite3_file* r = real(f);
  r->pMethods = nullptr;
  const int rc = unix_vfs(vfs)->xOpen(unix_vfs(vfs), name, r, flags, out_flags);
  // SQLite closes the file (through us) whenever pMethods is set, even after a failed open.
  if (r->pMethods) {
    const int version = std::clamp(r->pMethods->iVersion, 1, 3);
    f->pMethods = &METHODS[version - 1];
  } else {
    f->pMethods = nullptr;
  }
  return rc;
}
int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return unix_vfs(vfs)->xDelete(unix_vfs(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return unix_vfs(vfs)->xAccess(unix_vfs(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return unix_vfs(vfs)->xFullPathname(unix_vfs(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) { return unix_vfs(vfs)->xDlOpen(unix_vfs(vfs), name); }
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) { unix_vfs(vfs)->xDlError(unix_vfs(vfs), size, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return unix_vfs(vfs)->xDlSym(unix_vfs(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { unix_vfs(vfs)->xDlClose(unix_vfs(vfs), handle); }
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return unix_vfs(vfs)->xRandomness(unix_vfs(vfs), size, out);
}
int x_sleep(sqlite3_vfs* vfs, int microseconds) { return unix_vfs(vfs)->xSleep(unix_vfs(vfs), microseconds); }
// The clock is the default VFS's, which is "unix" itself unless a test build moved the clock
// with a default VFS of its own: connections opened here then keep the same "now" as the rest.
sqlite3_vfs* clock_vfs(sqlite3_vfs* vfs) {
  sqlite3_vfs* dflt = sqlite3_vfs_find(nullptr);
  return dflt && dflt != vfs && dflt->iVersion >= 2 && dflt->xCurrentTimeInt64 ? dflt : unix_vfs(vfs);
}
int x_current_time(sqlite3_vfs* vfs, double* out) { return clock_vfs(vfs)->xCurrentTime(clock_vfs(vfs), out); }
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return unix_vfs(vfs)->xGetLastError(unix_vfs(vfs), size, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* clock = clock_vfs(vfs);
  return clock->xCurrentTimeInt64 ? clock->xCurrentTimeInt64(clock, out) : SQLITE_ERROR;
}
int x_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return unix_vfs(vfs)->xSetSystemCall(unix_vfs(vfs), name, call);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return unix_vfs(vfs)->xGetSystemCall(unix_vfs(vfs), name);
}
const char* x_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return unix_vfs(vfs)->xNextSystemCall(unix_vfs(vfs), name);
}

// Never freed: SQLite keeps a pointer to a registered VFS for the life of the process.
sqlite3_vfs* make_vfs(sqlite3_vfs* unix) {
  auto* vfs = new sqlite3_vfs{};
  // Only what "unix" has: the version-2 and -3 calls forward to it and must exist there.
  vfs->iVersion = std::min(unix->iVersion, 3);
  vfs->szOsFile = static_cast<int>(REAL_OFFSET) + unix->szOsFile;
  vfs->mxPathname = unix->mxPathname;
  vfs->zName = KEPT_MAP_VFS;
  vfs->pAppData = unix;
  vfs->xOpen = x_open;
  vfs->xDelete = x_delete;
  vfs->xAccess = x_access;
  vfs->xFullPathname = x_full_pathname;
  vfs->xDlOpen = unix->xDlOpen ? x_dl_open : nullptr;
  vfs->xDlError = unix->xDlError ? x_dl_error : nullptr;
  vfs->xDlSym = unix->xDlSym ? x_dl_sym : nullptr;
  vfs->xDlClose = unix->xDlClose ? x_dl_close : nullptr;
  vfs->xRandomness = x_randomness;
  vfs->xSleep = x_sleep;
  vfs->xCurrentTime = x_current_time;
  vfs->xGetLastError = unix->xGetLastError ? x_get_last_error : nullptr;
  if (vfs->iVersion >= 2) vfs->xCurrentTimeInt64 = unix->xCurrentTimeInt64 ? x_current_time_int64 : nullptr;
  if (vfs->iVersion >= 3) {
    vfs->xSetSystemCall = unix->xSetSystemCall ? x_set_system_call : nullptr;
    vfs->xGetSystemCall = unix->xGetSystemCall ? x_get_system_call : nullptr;
    vfs->xNextSystemCall = unix->xNextSystemCall ? x_next_system_call : nullptr;
  }
  return vfs;
}

}  // namespace

const char* register_kept_map_vfs() {
  static std::once_flag once;
  static int result = SQLITE_OK;
  std::call_once(once, [] {
    result = sqlite3_initialize();
    if (result != SQLITE_OK) return;
    sqlite3_vfs* unix = sqlite3_vfs_find("unix");
    if (!unix) {
      result = SQLITE_ERROR;
      return;
    }
    result = sqlite3_vfs_register(make_vfs(unix), 0);
  });
  if (result != SQLITE_OK) throw Error(std::string("cannot register the VFS ") + KEPT_MAP_VFS + ": " + sqlite3_errstr(result), result);
  return KEPT_MAP_VFS;
}

KeptMapCounts kept_map_counts() {
  return {kept_drops.load(std::memory_order_relaxed), forwarded_drops.load(std::memory_order_relaxed)};
}

}  // namespace bracken::store
