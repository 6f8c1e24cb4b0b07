// The whole collection out as one file and back in: the archive (JSON lines, lossless for what
// the user made: pages with their text, notes, tags and links, subscriptions with their synced
// pages, the settings that are not secrets), its restore, and a browser bookmark file.
//
// Archive layout, one JSON object per line (UTF-8, "\n" between lines):
//   {"format":"bracken-archive","version":1,"exported":"2026-12-15T12:00:00"}
//   {"type":"setting","key":...,"value":...}                       one per key in ARCHIVE_SETTINGS
//   {"type":"page","url":...,"title":...,"body":...,"summary":...,"note":...,"tags":[...],
//    "last_modified":...,"reticulum_dest":...,"links":[{"url":...,"label":...},...]}   in id order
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
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Writes the archive of everything on `conn` (read in one transaction, so it is one consistent
// snapshot) to `out`, a record at a time. Throws std::runtime_error when writing fails.
ArchiveCounts write_archive(store::Connection& conn, std::FILE* out);

// Restores `data` (a whole archive) on `conn` in one transaction: all of it, or nothing when
// it throws. Duplicates are merged, the archive winning: a page whose URL (in its normal form)
// is saved already takes the archive's title, text, summary, note, time, tags and links;
// a subscription with the same hash takes its name, auto-sync flag and last sync; a setting
// takes the archive's value. Pages only saved here stay as they are. Throws ArchiveRefused.
RestoreCounts restore_archive(store::Connection& conn, std::string_view data);

// Writes every saved page with an http or https address as a browser bookmark file (the
// NETSCAPE-Bookmark-file-1 layout browsers import): one flat list, tags in a TAGS attribute,
// the save time as ADD_DATE, the note as the description. Returns the number of bookmarks.
long long write_bookmarks_file(store::Connection& conn, std::FILE* out);

// An anonymous file in the data directory (gone when closed), for a body too large to hold.
std::shared_ptr<std::FILE> spool_file();

// GET /export/archive, GET /export/bookmarks: downloads, streamed from a spool file.
Response handle_archive_export();
Response handle_bookmarks_export();
// POST /restore: the file field "archive" of a multipart form. Answers the settings page with
// the outcome; `gateway_host` is passed on to it.
Response handle_archive_restore(const Request& request);

// Whether `data` begins with an archive's header line (of any version): the add page's import
// hands such a file to the restore instead of reading it as bookmarks.
bool looks_like_archive(std::string_view data);
// Restores an uploaded archive on a pooled connection; the outcome or the refusal as plain text.
std::string restore_uploaded_archive(std::string_view data);

// The "your data" block of the settings page: the two downloads and the restore form.
std::string your_data_section();

// The message for a refusal and for a finished restore, as plain text (callers escape).
std::string refusal_message(const ArchiveRefused& refusal);
std::string restore_message(const RestoreCounts& counts);

}  // namespace bracken::web
