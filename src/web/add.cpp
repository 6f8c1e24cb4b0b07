#include "web/add.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fetch/errors.hpp"
#include "fetch/fetch.hpp"
#include "library/json_import.hpp"
#include "library/jobs.hpp"
#include "library/save.hpp"
#include "store/pages.hpp"
#include "store/store.hpp"
#include "fetch/url.hpp"
#include "semantic/embed.hpp"
#include "web/import.hpp"
#include "web/respond.hpp"
#include "web/pages.hpp"
#include "web/templates.hpp"
#include "util/console.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/thread_annotations.hpp"
#include "util/unicode.hpp"
#include "store/tags.hpp"

namespace bracken::web {

using web::esc;

namespace {

constexpr std::size_t ERROR_CHARS = 100;    // a failed fetch's message as shown on the add form
constexpr std::size_t SUMMARY_CHARS = 200;  // a manual entry's summary, cut from its description

// A user-typed field: its first value with white space (Unicode blanks too) stripped.
std::string field(const FormFields& fields, std::string_view name) {
  return util::unicode_strip(fields.first(name));
}

bool is_destination_hash(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Offers to save a page that refuses automated fetching from a title and description typed
// by the user. `url` is the normalised URL; note and tags are carried as submitted.
Response manual_entry_form(const std::string& url, const std::string& note, const std::string& tags) {
  return _respond(fmt::format(
      R"html(<h1>add url (manual entry)</h1><p><strong>{0}</strong> blocks automated access. You can still save it manually:</p>)html"
      R"html(<form method="post" action="/add/manual">{1}<input type="hidden" name="url" value="{0}">)html"
      R"html(<input type="hidden" name="note" value="{2}"><input type="hidden" name="tags" value="{3}">)html"
      R"html(<label>Title:</label><br><input name="manual_title" size="50" placeholder="page title" required><br><br>)html"
      R"html(<label>Description:</label><br><textarea name="manual_description" rows="4" cols="50" placeholder="what is this site about? (optional)"></textarea><br><br>)html"
      R"html(<button type="submit">save manually</button></form><a href="/">back</a>)html",
      esc(url), _csrf_field(), esc(note), esc(tags)));
}

Response could_not_index(const std::exception& e) {
  return handle_add_form("Error: could not fetch or index that URL. " + esc(util::char_prefix(e.what(), ERROR_CHARS)));
}

// Sets the tags of the page saved under `url` when the user gave any; an empty tags field
// leaves the page's tags as they were.
void set_tags_by_url(const std::string& url, const std::string& tags) {
  if (tags.empty()) return;
  auto conn = store::get_db();
  const auto id = conn->query_one<std::int64_t>("SELECT id FROM pages WHERE url = ?", url);
  if (!id) return;
  store::_set_page_tags(*id, tags, &conn.get());
  conn->commit();
}

}  // namespace

Response handle_add_form(std::string_view message, std::string_view kind) {
  if (kind == "subscribe") {
    return _respond(fmt::format(
        R"html(<h1>subscribe</h1><p>Subscribe to a friend's Bracken instance to sync their index</p>)html"
        R"html(<form method="post" action="/subscriptions/add">{0}<input name="dest_hash" placeholder="destination hash (32 hex chars)" size="50"><br><br>)html"
        R"html(<button type="submit">subscribe</button></form>)html"
        R"html(<p><small>or <a href="/add">add a single site</a></small></p><p>{1}</p><a href="/">back</a>)html",
        _csrf_field(), message));
  }
  return _respond(fmt::format(
      R"html(<h1>add url</h1><p>Add a site to your index</p>)html"
      R"html(<form method="post" action="/add">{0}<input name="url" placeholder="https://example.com" size="50"><br><br>)html"
      R"html(<input name="note" placeholder="why are you saving this? (optional)" size="50"><br><br>)html"
      R"html(<input name="tags" placeholder="tags (comma-separated, e.g. solarpunk, mesh)" size="50"><br>)html"
      R"html(<small>tag: private to exclude from sharing</small><br><br><button type="submit">index</button></form>)html"
      R"html(<p>{1}</p><a href="/">back</a>{2})html",
      _csrf_field(), message, import_section()));
}

Response handle_add_submit(const FormFields& body) {
  std::string input_type = body.first("input_type");
  if (input_type.empty()) input_type = "url";
  std::string url = field(body, "url");
  std::string reticulum_dest = field(body, "reticulum_dest");
  std::erase_if(reticulum_dest, [](char c) { return c == '<' || c == '>'; });
  const std::string note = field(body, "note");
  const std::string tags = field(body, "tags");

  if (input_type == "url") {
    if (url.empty()) return handle_add_form("URL is required.");
    // A malformed port fails here; that failure is left to the front end's error answer.
    url = fetch::clean_url(url);
    if (!util::is_http_url(url)) return handle_add_form("URL must start with http:// or https://");
  } else {
    // Only a hand-made request gets here: the add form never sends input_type.
    if (reticulum_dest.empty()) return handle_add_form("Reticulum destination hash is required.");
    if (!is_destination_hash(reticulum_dest))
      return handle_add_form("Invalid reticulum destination hash. Must be 32 hex characters.");
    url = "reticulum:" + reticulum_dest;
  }

  try {
    library::index_url(url, note, reticulum_dest);
    set_tags_by_url(url, tags);
  } catch (const fetch::TargetCheckError& e) {
    return handle_add_form("Error: " + esc(e.what()));
  } catch (const store::DiskFullError&) {
    throw;  // the dispatcher's disk-full page: nothing here can help
  } catch (const fetch::FetchError& e) {
    // Sites that refuse automated visitors can still be saved by hand.
    if (fetch::refuses_automated_access(e)) return manual_entry_form(url, note, tags);
    return could_not_index(e);
  } catch (const std::exception& e) {
    return could_not_index(e);
  }
  return handle_add_form("Indexed: " + esc(url));
}

Response handle_add_manual_submit(const FormFields& body) {
  std::string url = field(body, "url");
  const std::string note = field(body, "note");
  const std::string tags = field(body, "tags");
  const std::string title = field(body, "manual_title");
  const std::string description = field(body, "manual_description");

  if (url.empty()) return handle_add_form("URL is required.");
  url = fetch::clean_url(url);
  if (title.empty()) return handle_add_form("Title is required for manual entry.");

  // The page and its tags are one transaction: a failure saves neither.
  auto conn = store::get_db();
  // An existing page keeps its destination hash (none is given) and its links.
  const std::int64_t id = store::upsert_page(conn.get(), {url, title, description, note, "",
                                                       std::string(util::char_prefix(description, SUMMARY_CHARS)), std::nullopt});
  if (!tags.empty()) store::_set_page_tags(id, tags, &conn.get());
  conn->commit();

  // The page stays saved whatever happens here: a failure only means no new vectors.
  if (store::get_setting("semantic_search", "0") == "1") {
    try {
      semantic::store_embeddings(id, title, description, conn.get());  // commits its own
    } catch (const std::exception& e) {
      util::say(std::string("Error generating embeddings: ") + e.what());
    }
  }

  // The manual form takes any scheme; only http and https become a link.
  if (!util::is_http_url(url)) return handle_add_form("Added manually: " + esc(title));
  return handle_add_form(
      fmt::format(R"html(Added manually: <a href="{}" rel="noreferrer noopener">{}</a>)html", esc(url), esc(title)));
}

std::string _get_bookmark_token() {
  // Two first uses at once must not each make a token and leave one of them invalid.
  static util::Mutex creating;
  util::MutexLock lock(creating);
  std::string token = store::get_setting("bookmark_token", "");
  if (token.empty()) {
    token = util::random_hex(16);
    store::set_setting("bookmark_token", token);
  }
  return token;
}

Response handle_bookmark(const FormFields& query) {
  // The bookmarklet's script runs on another site's page and must be able to read the answer.
  const auto answer = [](std::string text, int status = 200) {
    Headers headers;
    headers.set("Access-Control-Allow-Origin", "*");
    return _text_response(std::move(text), status, std::move(headers));
  };

  // The token is this endpoint's only guard (it changes the index on a GET, without CSRF).
  const std::string given = query.first("token");
  std::string stored;
  try {
    stored = _get_bookmark_token();
  } catch (const store::DiskFullError& e) {
    // A token made only now matches no bookmarklet anyway: the answer is the same refusal.
    util::say(fmt::format("Disk full: the bookmarklet's token was not saved ({})", e.sqlite_message()));
  }
  if (given.empty() || stored.empty() || !util::constant_time_equal(given, stored))
    return answer("error: invalid or missing token", 403);

  const std::string url = fetch::clean_url(field(query, "url"));
  if (!util::is_http_url(url)) return answer("error: invalid url");

  try {
    return answer("ok: " + library::index_url(url));
  } catch (const store::DiskFullError& e) {
    util::say(fmt::format("Disk full: GET /bookmark was not saved ({})", e.sqlite_message()));
    return answer(std::string("error: ") + e.what());
  } catch (const std::exception& e) {
    return answer(std::string("error: ") + e.what());
  }
}

Response handle_export(const FormFields& query) {
  const long long batch = util::parse_integer(query.first("batch")).value_or(0);
  // batch × MAX_EXPORT, saturated: a batch past every row gives an empty list, a negative one
  // a negative offset, which SQLite reads as 0.
  constexpr long long max = std::numeric_limits<long long>::max(), min = std::numeric_limits<long long>::min();
  const long long offset = batch > max / MAX_EXPORT   ? max
                           : batch < min / MAX_EXPORT ? min
                                                      : batch * MAX_EXPORT;

  auto rows = nlohmann::ordered_json::array();
  {
    auto conn = store::get_db();
    auto st = conn->prepare("SELECT url, title, note FROM pages ORDER BY id LIMIT ? OFFSET ?");
    st.bind_all(MAX_EXPORT, offset);
    while (st.step()) {
      nlohmann::ordered_json entry;
      entry["url"] = st.text(0);
      entry["title"] = st.text(1);
      entry["note"] = st.text(2);
      rows.push_back(std::move(entry));
    }
  }
  Headers headers;
  headers.set("Content-Disposition", "attachment; filename=bracken-export.json");
  return _json_response(rows, 200, std::move(headers));
}

Response handle_import_form(std::string_view message) {
  return _respond(fmt::format(
      R"html(<h1>import</h1><p>Paste the contents of a bracken export file (JSON).</p>)html"
      R"html(<form method="post" action="/import">{0}<textarea name="data" rows="12" cols="60" placeholder="{1}"></textarea><br><br>)html"
      R"html(<button type="submit">import</button></form><p>{2}</p><a href="/pages">back</a>)html",
      _csrf_field(), esc(R"json([{"url": "...", "note": "..."}])json"), message));
}

Response handle_import_submit(const FormFields& body) {
  const std::string data = field(body, "data");
  if (data.empty()) return handle_import_form("Paste JSON data.");
  const library::JsonImport read = library::read_json_import(data, MAX_IMPORT);
  switch (read.refusal) {
    case library::JsonImportRefusal::none: break;
    case library::JsonImportRefusal::invalid_json: return handle_import_form("Invalid JSON.");
    case library::JsonImportRefusal::not_array: return handle_import_form("Expected a JSON array.");
    case library::JsonImportRefusal::too_many:
      return handle_import_form(fmt::format("Too many entries. Maximum is {}.", MAX_IMPORT));
  }

  // The entries are fetched by the import workers (several hosts at once, one fetch per host at
  // a time), each saved and committed on its own; this page follows the job. Entries that are not
  // objects, or whose url or note is not text, count as errors; entries without a url are
  // counted nowhere.
  const auto invalid = static_cast<std::int64_t>(read.bad);
  std::vector<library::PastedEntry> pasted;
  pasted.reserve(read.entries.size());
  for (const auto& entry : read.entries) {
    pasted.push_back({entry.url, entry.note});
  }
  if (pasted.empty()) return handle_import_form(fmt::format("Imported 0 page(s). {} error(s).", invalid));
  const std::int64_t job = library::create_paste_import_job(pasted, invalid);
  library::wake_import_worker();
  return handle_import_form(_paste_import_message(job));
}

std::string _paste_import_message(std::int64_t job_id) {
  const auto progress = library::import_progress(job_id);
  if (!progress || progress->format != library::PASTE_FORMAT) return "";
  if (progress->pending == 0)
    return fmt::format("Imported {} page(s). {} error(s).", progress->fetched, progress->failed + progress->skipped);
  return fmt::format(R"html(Importing {} page(s) in the background: {}. <a href="/import?job={}">refresh</a>)html",
                     progress->total, esc(library::progress_text(*progress)), job_id);
}

Response handle_import_status(const FormFields& query) {
  const auto job = util::parse_integer(query.first("job"));
  return handle_import_form(job ? _paste_import_message(*job) : "");
}

}  // namespace bracken::web
