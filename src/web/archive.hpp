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

#include "store/sqlite.hpp"
#include "web/records.hpp"

namespace bracken::web {

inline constexpr std::string_view ARCHIVE_FORMAT = "bracken-archive";
inline constexpr int ARCHIVE_VERSION = 1;

// The settings an archive carries: the user's choices that another machine may take over.
// Left out on purpose:
//   custom_template   HTML put into every page unescaped: a file from elsewhere must not be able
//                     to plant script in this instance (the user can paste it back by hand);
//   bookmark_token    a secret: whoever knows it can add pages through the bookmarklet;
//   dest_hash         this node's own address, which comes from its identity file;
//   sync_status_{id}, reindex_progress and other keys of running work: state, not choices
//                     (subscription ids differ on the restoring instance).
inline constexpr std::array<std::string_view, 16> ARCHIVE_SETTINGS = {
    "site_name",     "sharing_enabled", "sharing_mode",   "semantic_search", "use_reranker",   "compress_embeddings",
    "tcp_enabled",   "transport_host",  "transport_port", "lora_enabled",    "lora_port",      "lora_frequency",
    "lora_bandwidth", "lora_txpower",   "lora_sf",        "lora_cr"};

// Caps on what a restore accepts, since an archive may come from anywhere.
// Every text field of a record: 16 MiB, the largest form body the front end takes, which
// bounds everything a user can type (a manual entry's description, a note); a fetched page's
// text is smaller still (its response is capped at 10 MiB). A longer field is not one this
// system wrote, and its record is skipped.
inline constexpr std::size_t MAX_ARCHIVE_FIELD_BYTES = 16u * 1024 * 1024;
// One line: a page with a body, title and note at the field cap, plus links, plus room for
// JSON escapes. A longer line cannot be a record we wrote; the file is refused as damaged
// before it is parsed (a JSON tree costs many times its text).
inline constexpr std::size_t MAX_ARCHIVE_LINE_BYTES = 64u * 1024 * 1024;
// The header line is a few dozen bytes; anything far longer is not an archive.
inline constexpr std::size_t MAX_ARCHIVE_HEADER_BYTES = 4096;

// Why a whole archive was refused (nothing restored).
enum class ArchiveRefusal {
  not_archive,     // no header line naming the format
  newer_version,   // written by a newer format version than this one reads
  damaged,         // a line that is not JSON, too long, or the file ends before its end record
};

class ArchiveRefused : public std::runtime_error {
 public:
  ArchiveRefused(ArchiveRefusal kind, std::string detail, long long line = 0, long long version = 0)
      : std::runtime_error(detail), kind_(kind), line_(line), version_(version) {}
  ArchiveRefusal kind() const noexcept { return kind_; }
  long long line() const noexcept { return line_; }        // damaged: the line, from 1
  long long version() const noexcept { return version_; }  // newer_version: the file's version

 private:
  ArchiveRefusal kind_;
  long long line_, version_;
};

// Why one record was left out of a restore (the rest went in).
enum class SkipReason {
  not_http_url,          // its URL is not http or https (javascript:, file:, none)
  wrong_type,            // a field is missing or of the wrong JSON type, or not a record at all
  too_large,             // a text field beyond MAX_ARCHIVE_FIELD_BYTES
  bad_value,             // a value out of its form (a time, a hash, a setting's value)
  unknown_subscription,  // a remote page whose subscription is neither in the file nor here
  unknown_record,        // a record type or setting key this version does not take
};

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
