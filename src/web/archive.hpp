// The whole collection out as one file and back in: the archive (JSON lines, lossless for what
// the user made: pages with their text, notes, tags and links, subscriptions with their synced
// pages, the settings that are not secrets), its restore, and a browser bookmark file.
//
// Archive layout, one JSON object per line (UTF-8, "\n" between lines):
//   {"format":"bracken-archive","version":1,"exported":"2026-12-15T12:00:00"}
//   {"type":"setting","key":...,"value":...}                       one per key in ARCHIVE_SETTINGS
//   {"type":"page","url":...,"title":...,"body":...,"summary":...,"note":...,"tags":[...],
//    "last_modified":...,"reticulum_dest":...,"links":[{"url":...,"label":...},...],
//    "health":{"state":...,"checked_at":...,"moved_to":...,"failures":N,"last_failure_at":...,
//              "detail":...}}                                  in id order; "health" only once checked
// ("health" came later: a reader that predates it ignores it, and a page without it keeps what
// the restoring instance knows)
//   {"type":"subscription","dest_hash":...,"name":...,"auto_sync":0|1,"last_sync":...}
//   {"type":"remote_page","subscription":dest_hash,"url":...,"title":...,"note":...,"tags":...}
//   {"type":"end","records":N}                                      N: the lines between header and end
// Vectors (`chunks`) are not written: they are derived from the text and made again by
// re-embedding. Ids are not written either: restored rows get this instance's ids, in the
// archive's order, so ties in ranking fall the same way.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <stop_token>
#include <variant>

#include "library/archive_format.hpp"
#include "store/sqlite.hpp"
#include "web/records.hpp"

namespace bracken::web {

// The format, its caps and the reasons a file or a record is refused are the reader's
// (library/archive_format.hpp); the restore below writes what it reads.
using library::ARCHIVE_FORMAT;
using library::ARCHIVE_SETTINGS;
using library::ARCHIVE_VERSION;
using library::ArchiveRefusal;
using library::ArchiveRefused;
using library::MAX_ARCHIVE_FIELD_BYTES;
using library::MAX_ARCHIVE_HEADER_BYTES;
using library::MAX_ARCHIVE_LINE_BYTES;
using SkipReason = library::ArchiveSkipReason;

struct RestoreCounts {
  long long pages_new = 0, pages_merged = 0, subscriptions = 0, remote_pages = 0, settings = 0;
  long long links_dropped = 0;  // links of restored pages whose URL is not http or https
  std::map<SkipReason, long long> skipped;
  long long skipped_total() const;
};

struct ArchiveCounts {
  long long pages = 0, subscriptions = 0, remote_pages = 0, settings = 0;
};

// What a background run of the writer or the restore reports and obeys. Both default to
// nothing: a plain call runs to its end.
struct ArchiveWatch {
  // Checked after every record; once a stop is requested, the call throws ArchiveStopped.
  std::stop_token stop;
  // Called with `done` 0 before the first record, then after every page record with the pages
  // done so far and the pages in all (for the restore, counted ahead by
  // library::count_page_lines, so `done` may pass `total` for a file written by hand). On the
  // calling thread; it may block (tests hold a run here).
  std::function<void(long long done, long long total)> progress;
};

// A run given up at a stop request. A restore that throws it has rolled back whole.
class ArchiveStopped : public std::runtime_error {
 public:
  ArchiveStopped() : std::runtime_error("stopped") {}
};

// Writes the archive of everything on `conn` (read in one transaction, so it is one consistent
// snapshot) to `out`, a record at a time. Throws std::runtime_error when writing fails,
// ArchiveStopped at a stop request.
ArchiveCounts write_archive(store::Connection& conn, std::FILE* out, const ArchiveWatch& watch = {});

// Restores `data` (a whole archive) on `conn` in one transaction: all of it, or nothing when
// it throws. Duplicates are merged, the archive winning: a page whose URL (in its normal form)
// is saved already takes the archive's title, text, summary, note, time, tags and links;
// a subscription with the same hash takes its name, auto-sync flag and last sync; a setting
// takes the archive's value. Pages only saved here stay as they are. Throws ArchiveRefused,
// ArchiveStopped.
RestoreCounts restore_archive(store::Connection& conn, std::string_view data, const ArchiveWatch& watch = {});

// Writes every saved page with an http or https address as a browser bookmark file (the
// NETSCAPE-Bookmark-file-1 layout browsers import): one flat list, tags in a TAGS attribute,
// the save time as ADD_DATE, the note as the description. Returns the number of bookmarks.
long long write_bookmarks_file(store::Connection& conn, std::FILE* out);

// An anonymous file in `dir` (gone when closed), for a body too large to hold.
std::shared_ptr<std::FILE> spool_file(const std::filesystem::path& dir);

// ---- Restore and export in the background ------------------------------------------------------
//
// Both run on one owned background thread (one at a time: a restore and an export started
// together take turns), report on the job board (library/job_state.hpp, kinds "restore" and
// "export"), and keep their data in anonymous spool files (gone when closed, so a crash leaves
// nothing behind). The job pages below follow them. Thread-safety: every function may be called
// from any thread, except stop_archive_jobs and _wait_for_archive_jobs from the job's own thread.

// Starts restoring `data` (an uploaded archive, copied to a spool file first). Returns the job's
// id, or the refusal message (plain text) when the header already shows that nothing would be
// restored.
std::variant<std::int64_t, std::string> start_restore(std::string_view data);
// Starts an export of the whole collection and returns its job's id; while one is on its way,
// returns that one. A finished export not downloaded yet is dropped.
std::int64_t start_export();
// Asks a running job to stop (a restore rolls back whole), drops queued ones, joins the thread
// and closes the spool files; jobs cut off end as failed. The thread starts again with the next
// job. For the program's stop, after the listener and before the database closes.
void stop_archive_jobs();
// Waits until no archive job is queued or running (tests).
void _wait_for_archive_jobs();
// Tests: called on the job's thread after every page record, with the run's stop token; it may
// block. Null removes it.
void _set_archive_step_hook(std::function<void(std::stop_token, long long done)> hook);

// GET /export/archive: starts (or finds) the export and redirects to its page.
Response handle_archive_export();
// GET /archive/exporting/{job}: the settings page with the export's progress, refreshed every
// 2 seconds, then with the download link (or why it failed); 404 for an unknown job.
Response handle_archive_exporting(long long job_id, const Request& request);
// GET /archive/download/{job}: the finished export as a file download; the file is gone once
// sent. 404 for an unknown job, the settings page with a message for one gone already.
Response handle_archive_download(long long job_id, const Request& request);
// GET /export/bookmarks: the bookmark file, streamed from a spool file.
Response handle_bookmarks_export();
// POST /restore: the file field "archive" of a multipart form. Starts the restore and redirects
// to its page; answers the settings page with a message (`gateway_host` passed on to it) when
// there is no file or the file is refused at once.
Response handle_archive_restore(const Request& request);
// GET /archive/restoring/{job}: the settings page with the restore's progress ("120 of 20,000
// pages"), refreshed every 2 seconds, then its summary or refusal message; 404 for an unknown job.
Response handle_archive_restoring(long long job_id, const Request& request);

// Whether `data` begins with an archive's header line (of any version): the add page's import
// hands such a file to the restore instead of reading it as bookmarks.
bool looks_like_archive(std::string_view data);

// The "your data" block of the settings page: the two downloads and the restore form.
std::string your_data_section();

// The message for a refusal and for a finished restore, as plain text (callers escape).
std::string refusal_message(const ArchiveRefused& refusal);
std::string restore_message(const RestoreCounts& counts);

}  // namespace bracken::web
