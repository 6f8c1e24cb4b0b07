// Reading an archive (the whole collection as one file, see web/archive.hpp for its layout):
// the uploaded bytes to checked records, one at a time. Pure: no I/O, no database, no clock;
// what the records become on this instance (merges, the subscriptions a remote page belongs
// to, the save time of a page without one) is the restore's to decide.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bracken::library {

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
// A setting's value: 4096 bytes holds any host name, device path or instance name.
inline constexpr std::size_t MAX_SETTING_BYTES = 4096;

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
enum class ArchiveSkipReason {
  not_http_url,          // its URL is not http or https (javascript:, file:, none)
  wrong_type,            // a field is missing or of the wrong JSON type, or not a record at all
  too_large,             // a text field beyond MAX_ARCHIVE_FIELD_BYTES
  bad_value,             // a value out of its form (a time, a hash, a setting's value)
  unknown_subscription,  // a remote page whose subscription is neither in the file nor here
  unknown_record,        // a record type or setting key this version does not take
};

// The number of page records in `data` without parsing it, for a progress line ("12 of 20,000
// pages"): lines that begin as this system writes a page record. A file written otherwise may
// count fewer; it is only ever shown, never trusted.
long long count_page_lines(std::string_view data);

// "%Y-%m-%dT%H:%M:%S" in shape (digits where digits go), the layout times are stored in.
bool is_stored_timestamp(std::string_view text);

// The records, each checked on its own: every text is within MAX_ARCHIVE_FIELD_BYTES and
// holds no NUL; times are empty or in the stored layout; hashes are 32 hexadecimal digits.
struct ArchiveLink {
  std::string url, label;  // url: http or https with a host
};
// What the link checker learned about a page (library/link_check.hpp); a page record written
// before it existed, or whose member is malformed, has none (the page itself is kept).
struct ArchiveHealth {
  std::string state;  // "fine", "moved", "gone", "unreachable", "changed", or empty (none yet)
  std::string checked_at, last_failure_at;  // stored layout, or empty
  std::string moved_to;  // empty, or http or https with a host
  long long failures = 0;  // 0 to MAX_ARCHIVE_FAILURES
  std::string detail;
  bool operator==(const ArchiveHealth&) const = default;
};
inline constexpr long long MAX_ARCHIVE_FAILURES = 1000;

struct ArchivePage {
  std::string url;  // in its normal form (no name lookups), http or https with a host
  std::string title, body, summary, note;
  std::optional<std::string> last_modified;  // nullopt when the record has none
  std::string reticulum_dest;                // empty or a hash
  std::vector<std::string> tags;             // as written, none holding a comma
  std::vector<ArchiveLink> links;
  long long links_dropped = 0;  // links left out for a URL that is not http or https
  std::optional<ArchiveHealth> health;
};
struct ArchiveSubscription {
  std::string dest_hash, name, last_sync;
  int auto_sync = 0;  // 0 or 1
};
struct ArchiveRemotePage {
  std::string subscription;  // the dest_hash of its subscription, not checked further
  std::string url;           // http or https with a host
  std::string title, note, tags;
};
struct ArchiveSetting {
  std::string key;    // one of ARCHIVE_SETTINGS
  std::string value;  // within MAX_SETTING_BYTES, in a form its readers take
};
struct ArchiveSkip {
  ArchiveSkipReason reason;
};
using ArchiveRecord = std::variant<ArchivePage, ArchiveSubscription, ArchiveRemotePage, ArchiveSetting, ArchiveSkip>;

// Reads an archive held whole in memory (`data` must outlive the reader), one record at a
// time, so that a large file is never held twice. Not thread-safe.
class ArchiveReader {
 public:
  // Reads the header line. Throws ArchiveRefused (not_archive, newer_version).
  explicit ArchiveReader(std::string_view data);

  long long version() const { return version_; }
  // The next record, or a skip with its reason; nullopt once the end record has come and
  // nothing but blank lines follows it. Throws ArchiveRefused (damaged): a line that is not
  // JSON or is over MAX_ARCHIVE_LINE_BYTES, an end record that miscounts, text after it, or
  // no end record at all. Once it has thrown or returned nullopt, it is not called again.
  std::optional<ArchiveRecord> next();
  // Records read so far (skips included, the end record not).
  long long records() const { return records_; }

 private:
  std::optional<std::string_view> next_line();

  std::string_view data_;
  std::size_t pos_ = 0;
  long long line_ = 0;
  long long version_ = 0;
  long long records_ = 0;
  bool ended_ = false;
};

}  // namespace bracken::library
