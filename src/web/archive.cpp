#include "web/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "store/pages.hpp"
#include "store/store.hpp"
#include "web/pages.hpp"
#include "web/respond.hpp"
#include "web/settings.hpp"
#include "web/templates.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "store/tags.hpp"

namespace bracken::web {

using web::esc;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// ---- Writing ---------------------------------------------------------------------------------

void put(std::FILE* out, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size())
    throw std::system_error(errno, std::generic_category(), "Could not write the export");
}

// One record as one line. Stored text that is not valid UTF-8 (it should not happen: every
// writer sanitises) is written with U+FFFD in its place rather than failing the export.
void put_line(std::FILE* out, const ordered_json& record) {
  put(out, record.dump(-1, ' ', false, json::error_handler_t::replace));
  put(out, "\n");
}

void finish(std::FILE* out) {
  if (std::fflush(out) != 0 || std::ferror(out) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not write the export");
  std::rewind(out);
}

// ---- Restoring -------------------------------------------------------------------------------

// Writers of the records the reader checked; a record may still be skipped for what is (or is
// not) on this instance.
struct Skip {
  SkipReason reason;
};

void restore_page(store::Connection& conn, const library::ArchivePage& page, RestoreCounts& counts) {
  const std::string saved = page.last_modified ? *page.last_modified : util::local_timestamp();
  const bool known = conn.query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", page.url).has_value();
  const std::int64_t id = store::upsert_page(
      conn, {page.url, page.title, page.body, page.note, saved, page.summary, std::string_view(page.reticulum_dest)});
  conn.run("DELETE FROM links WHERE page_id = ?", id);
  for (const auto& link : page.links)
    conn.run("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", id, link.url, link.label);
  store::_set_page_tags(id, fmt::format("{}", fmt::join(page.tags, ", ")), &conn);
  ++(known ? counts.pages_merged : counts.pages_new);
  counts.links_dropped += page.links_dropped;
}

void restore_subscription(store::Connection& conn, const library::ArchiveSubscription& sub, RestoreCounts& counts) {
  conn.run(
      "INSERT INTO subscriptions (dest_hash, name, auto_sync, last_sync) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(dest_hash) DO UPDATE SET name=excluded.name, auto_sync=excluded.auto_sync, "
      "last_sync=excluded.last_sync",
      sub.dest_hash, sub.name, sub.auto_sync, sub.last_sync);
  ++counts.subscriptions;
}

void restore_remote_page(store::Connection& conn, const library::ArchiveRemotePage& page, RestoreCounts& counts) {
  const auto sub = conn.query_one<std::int64_t>("SELECT id FROM subscriptions WHERE dest_hash = ?", page.subscription);
  if (!sub) throw Skip{SkipReason::unknown_subscription};
  conn.run(
      "INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(subscription_id, url) DO UPDATE SET title=excluded.title, note=excluded.note, "
      "tags=excluded.tags",
      *sub, page.url, page.title, page.note, page.tags);
  ++counts.remote_pages;
}

void restore_setting(store::Connection& conn, const library::ArchiveSetting& setting, RestoreCounts& counts) {
  conn.run("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           setting.key, setting.value);
  ++counts.settings;
}

std::string_view reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::not_http_url: return "without an http or https URL";
    case SkipReason::wrong_type: return "with a missing or mistyped field";
    case SkipReason::too_large: return "with a field over its size limit";
    case SkipReason::bad_value: return "with a malformed value";
    case SkipReason::unknown_subscription: return "of a subscription not in the archive";
    case SkipReason::unknown_record: return "of a kind this version does not take";
  }
  return "";
}

// Seconds since the epoch of a stored local time, or nullopt when it is not one.
std::optional<long long> epoch_seconds(std::string_view stamp) {
  if (!library::is_stored_timestamp(stamp)) return std::nullopt;
  std::tm tm{};
  const std::string text(stamp);
  if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return std::nullopt;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<long long>(t);
}

// Text for one line of a bookmark file: line breaks and tabs become blanks (importers read
// the file line by line), then HTML-escaped.
std::string one_line(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return esc(flat);
}

std::string today() { return util::local_timestamp().substr(0, 10); }

Response file_download(std::shared_ptr<std::FILE> file, std::string content_type, const std::string& filename) {
  Response response;
  response.content_type = std::move(content_type);
  response.headers.set("Content-Disposition", fmt::format("attachment; filename={}", filename));
  response.body_file = std::move(file);
  return response;
}

}  // namespace

long long RestoreCounts::skipped_total() const {
  long long total = 0;
  for (const auto& [reason, count] : skipped) total += count;
  return total;
}

ArchiveCounts write_archive(store::Connection& conn, std::FILE* out) {
  ArchiveCounts counts;
  long long records = 0;
  store::Transaction snapshot(conn);  // reads only: one consistent view, rolled back at the end

  ordered_json header;
  header["format"] = ARCHIVE_FORMAT;
  header["version"] = ARCHIVE_VERSION;
  header["exported"] = util::local_timestamp();
  put_line(out, header);

  // Only keys with a stored value: a default stays a default on the restoring instance.
  for (const auto key : ARCHIVE_SETTINGS) {
    const auto value = conn.query_one<std::string>("SELECT value FROM settings WHERE key = ?", key);
    if (!value) continue;
    put_line(out, ordered_json{{"type", "setting"}, {"key", key}, {"value", *value}});
    ++counts.settings, ++records;
  }

  auto pages = conn.prepare(
      "SELECT id, url, title, body, summary, note, last_modified, reticulum_dest FROM pages ORDER BY id");
  while (pages.step()) {
    const std::int64_t id = pages.integer(0);
    ordered_json record;
    record["type"] = "page";
    record["url"] = pages.text(1);
    record["title"] = pages.text(2);
    record["body"] = pages.text(3);
    record["summary"] = pages.text(4);
    record["note"] = pages.text(5);
    record["tags"] = store::_get_page_tags(id, &conn);
    record["last_modified"] = pages.text(6);
    record["reticulum_dest"] = pages.text(7);
    auto links = ordered_json::array();
    for (auto& [url, label] : conn.query<std::string, std::string>(
             "SELECT url, label FROM links WHERE page_id = ? ORDER BY id", id))
      links.push_back(ordered_json{{"url", std::move(url)}, {"label", std::move(label)}});
    record["links"] = std::move(links);
    put_line(out, record);
    ++counts.pages, ++records;
  }

  auto subs = conn.prepare("SELECT dest_hash, name, auto_sync, last_sync FROM subscriptions ORDER BY id");
  while (subs.step()) {
    put_line(out, ordered_json{{"type", "subscription"},
                               {"dest_hash", subs.text(0)},
                               {"name", subs.text(1)},
                               {"auto_sync", subs.integer(2) != 0 ? 1 : 0},
                               {"last_sync", subs.text(3)}});
    ++counts.subscriptions, ++records;
  }

  auto remote = conn.prepare(
      "SELECT s.dest_hash, rp.url, rp.title, rp.note, rp.tags FROM remote_pages rp "
      "JOIN subscriptions s ON s.id = rp.subscription_id ORDER BY rp.id");
  while (remote.step()) {
    put_line(out, ordered_json{{"type", "remote_page"},
                               {"subscription", remote.text(0)},
                               {"url", remote.text(1)},
                               {"title", remote.text(2)},
                               {"note", remote.text(3)},
                               {"tags", remote.text(4)}});
    ++counts.remote_pages, ++records;
  }

  put_line(out, ordered_json{{"type", "end"}, {"records", records}});
  finish(out);
  return counts;
}

RestoreCounts restore_archive(store::Connection& conn, std::string_view data) {
  library::ArchiveReader reader(data);

  RestoreCounts counts;
  store::Transaction restore(conn);  // a refusal anywhere below rolls back everything
  while (const auto record = reader.next()) {
    try {
      std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, library::ArchivePage>) restore_page(conn, r, counts);
            else if constexpr (std::is_same_v<R, library::ArchiveSubscription>) restore_subscription(conn, r, counts);
            else if constexpr (std::is_same_v<R, library::ArchiveRemotePage>) restore_remote_page(conn, r, counts);
            else if constexpr (std::is_same_v<R, library::ArchiveSetting>) restore_setting(conn, r, counts);
            else throw Skip{r.reason};
          },
          *record);
    } catch (const Skip& skip) {
      ++counts.skipped[skip.reason];
    }
  }

  // Tags that merged pages no longer carry.
  store::_cleanup_orphaned_tags(conn);
  restore.commit();
  return counts;
}

long long write_bookmarks_file(store::Connection& conn, std::FILE* out) {
  long long count = 0;
  store::Transaction snapshot(conn);
  put(out, "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
           "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
           "<TITLE>Bookmarks</TITLE>\n");
  put(out, fmt::format("<H1>{}</H1>\n<DL><p>\n", one_line(store::get_site_name())));
  auto pages = conn.prepare("SELECT id, url, title, note, last_modified FROM pages ORDER BY id");
  while (pages.step()) {
    const std::string url = pages.text(1);
    // A manual entry may have any scheme; a browser would open a script address as a link.
    if (!util::is_http_url(url)) continue;
    std::string title = pages.text(2);
    if (title.empty()) title = url;
    std::string attributes = fmt::format("HREF=\"{}\"", esc(url));
    if (const auto added = epoch_seconds(pages.text(4))) attributes += fmt::format(" ADD_DATE=\"{}\"", *added);
    const std::string tags = fmt::format("{}", fmt::join(store::_get_page_tags(pages.integer(0), &conn), ","));
    if (!tags.empty()) attributes += fmt::format(" TAGS=\"{}\"", one_line(tags));
    put(out, fmt::format("    <DT><A {}>{}</A>\n", attributes, one_line(title)));
    if (const std::string note = pages.text(3); !note.empty()) put(out, fmt::format("    <DD>{}\n", one_line(note)));
    ++count;
  }
  put(out, "</DL><p>\n");
  finish(out);
  return count;
}

std::shared_ptr<std::FILE> spool_file(const std::filesystem::path& dir) {
  // An unnamed file where the system supports one; otherwise a named one, removed at once.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (dir / "export-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not create a file for the export");
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Could not create a file for the export");
  }
  return std::shared_ptr<std::FILE>(file, [](std::FILE* f) { std::fclose(f); });
}

// The export written by `write` into a file spooled beside the database. When that disk is full,
// which is when taking the collection out matters most, it is spooled in the system's temporary
// directory instead.
std::shared_ptr<std::FILE> spooled(const std::function<void(store::Connection&, std::FILE*)>& write) {
  const auto attempt = [&](const std::filesystem::path& dir) {
    auto file = spool_file(dir);
    auto conn = store::get_db();
    write(conn.get(), file.get());
    return file;
  };
  try {
    return attempt(store::DATA_DIR());
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_space_on_device) throw;
  }
  return attempt(std::filesystem::temp_directory_path());
}

Response handle_archive_export() {
  auto file = spooled([](store::Connection& conn, std::FILE* out) { write_archive(conn, out); });
  return file_download(std::move(file), "application/x-ndjson; charset=utf-8",
                       fmt::format("bracken-archive-{}.jsonl", today()));
}

Response handle_bookmarks_export() {
  auto file = spooled([](store::Connection& conn, std::FILE* out) { write_bookmarks_file(conn, out); });
  return file_download(std::move(file), "text/html; charset=utf-8", fmt::format("bracken-bookmarks-{}.html", today()));
}

std::string refusal_message(const ArchiveRefused& refusal) {
  switch (refusal.kind()) {
    case ArchiveRefusal::not_archive:
      return "This file is not a Bracken archive. Nothing was restored.";
    case ArchiveRefusal::newer_version:
      return fmt::format("This archive has format version {}, newer than this Bracken reads (version {}). "
                         "Nothing was restored.",
                         refusal.version(), ARCHIVE_VERSION);
    case ArchiveRefusal::damaged:
      return fmt::format("The archive is damaged at line {} ({}). Nothing was restored.", refusal.line(),
                         refusal.what());
  }
  return refusal.what();
}

std::string restore_message(const RestoreCounts& c) {
  std::string message = fmt::format(
      "Restored {} page(s) ({} new, {} merged with pages saved here), {} subscription(s), {} remote page(s) "
      "and {} setting(s).",
      c.pages_new + c.pages_merged, c.pages_new, c.pages_merged, c.subscriptions, c.remote_pages, c.settings);
  if (const long long total = c.skipped_total(); total > 0) {
    std::string reasons;
    for (const auto& [reason, count] : c.skipped)
      reasons += fmt::format("{}{} {}", reasons.empty() ? "" : ", ", count, reason_text(reason));
    message += fmt::format(" Skipped {} record(s): {}.", total, reasons);
  }
  if (c.links_dropped > 0)
    message += fmt::format(" Left out {} link(s) without an http or https URL.", c.links_dropped);
  return message;
}

std::string your_data_section() {
  return fmt::format(
      R"(<h2>your data</h2><p>Take your whole collection with you: pages with their text, notes, tags and links, )"
      R"(subscriptions and settings (not your template, bookmarklet token or identity).</p>)"
      R"(<p><a href="/export/archive">export archive</a> | <a href="/export/bookmarks">export bookmarks file</a> )"
      R"(<small>(for a browser)</small></p>)"
      R"(<form method="post" action="/restore" enctype="multipart/form-data">{})"
      R"(<input type="file" name="archive" accept=".jsonl,application/x-ndjson"> )"
      R"(<button type="submit">restore archive</button></form>)"
      R"(<p><small>Restoring merges into what is saved here; where both have a page, the archive's version is kept.</small></p>)",
      _csrf_field());
}

bool looks_like_archive(std::string_view data) {
  try {
    library::ArchiveReader reader(data);
    return true;
  } catch (const ArchiveRefused& refusal) {
    return refusal.kind() != ArchiveRefusal::not_archive;  // a newer version is still an archive
  }
}

std::string restore_uploaded_archive(std::string_view data) {
  try {
    auto conn = store::get_db();
    return restore_message(restore_archive(conn.get(), data));
  } catch (const ArchiveRefused& refusal) {
    return refusal_message(refusal);
  }
}

Response handle_archive_restore(const Request& request) {
  const UploadedFile* upload = nullptr;
  for (const auto& file : request.files)
    if (file.field == "archive") upload = &file;
  if (!upload || upload->bytes.empty())
    return handle_style_form("Choose an archive file to restore.", request.gateway_host);

  return handle_style_form(esc(restore_uploaded_archive(upload->bytes)), request.gateway_host);
}

}  // namespace bracken::web
