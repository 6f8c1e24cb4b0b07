/*
 * Takes an uploaded file to either a restore or a background import job, and renders the form and
 * recent jobs for the add page. An upload passes its checks in a fixed order: a file must be
 * there, an archive leaves for the restore, the format is settled by name or by detection, and
 * parsing must yield an entry. Only then is a job stored and the worker woken. Answers go through
 * the add form, whose message carries markup, so names and errors are escaped before they are put
 * into it.
 */
#include "web/import.hpp"

#include <fmt/format.h>

#include "web/add.hpp"
#include "web/archive.hpp"
#include "web/respond.hpp"
#include "library/formats.hpp"
#include "library/jobs.hpp"
#include "web/templates.hpp"
#include "util/links.hpp"

namespace bracken::web {

using web::esc;

namespace {

// The name to show for an uploaded file: the browser's file name without any folder part.
std::string shown_filename(const std::string& filename) {
  // Both separators count, so "C:\docs\links.csv" is shown as "links.csv". A name that ends in a
  // separator leaves nothing and becomes "upload".
  const auto slash = filename.find_last_of("/\\");
  std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
  return name.empty() ? "upload" : name;
}

// The caller must deal with Detected::unsure first, because the default branch would turn it into
// plain text.
library::Format format_of(library::Detected detected) {
  switch (detected) {
    case library::Detected::netscape: return library::Format::netscape;
    case library::Detected::csv: return library::Format::csv;
    case library::Detected::json: return library::Format::json;
    default: return library::Format::text;
  }
}

std::string_view position_word(library::Format format) {
  switch (format) {
    case library::Format::netscape: return "link";
    case library::Format::json: return "entry";
    default: return "line";
  }
}

// "3 entries skipped:" and the first SHOWN_SKIPPED of them with their reasons.
std::string skipped_list(const library::ParseResult& parsed, library::Format format) {
  // An empty result lets callers append the list without a check of their own. Otherwise it starts
  // with a blank, since it follows a finished sentence.
  if (parsed.skipped.empty()) return "";
  const std::size_t n = parsed.skipped.size();
  std::string out = fmt::format(" {} {} skipped:<ul>", n, n == 1 ? "entry" : "entries");
  for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(SHOWN_SKIPPED); ++i) {
    const auto& s = parsed.skipped[i];
    out += fmt::format("<li>{} {}: {} ({})</li>", position_word(format), s.position, esc(s.what),
                       esc(library::describe(s.reason)));
  }
  // The guard also keeps the unsigned subtraction from wrapping: 23 skipped entries give 20 lines
  // and "and 3 more", while 20 or fewer never reach it.
  if (n > static_cast<std::size_t>(SHOWN_SKIPPED)) out += fmt::format("<li>and {} more</li>", n - SHOWN_SKIPPED);
  return out + "</ul>";
}

}  // namespace

std::string import_section() {
  std::string out =
      R"html(<h2 id="import">import a file</h2><p>A bookmark file from a browser, a CSV from a read-it-later service, )html"
      R"html(a text file with one URL per line, or a bracken export (JSON). Pages are fetched in the background.</p>)html"
      R"html(<form method="post" action="/import/upload" enctype="multipart/form-data">)html" +
      _csrf_field() +
      R"html(<input type="file" name="file" required> <select name="format"><option value="auto">detect the format</option>)html"
      R"html(<option value="bookmarks">bookmark file (HTML)</option><option value="csv">CSV (url, title, time added, tags)</option>)html"
      R"html(<option value="text">one URL per line</option><option value="json">bracken export (JSON)</option></select> )html"
      R"html(<button type="submit">import file</button></form>)html";
  for (const auto& job : library::recent_import_jobs(SHOWN_IMPORTS)) {
    out += fmt::format(R"html(<p class="import-progress">{}: {}{}{}</p>)html", esc(job.filename),
                       esc(library::progress_text(job)), job.skipped ? fmt::format(", {} skipped", job.skipped) : "",
                       job.pending ? " (running: <a href=\"/add#import\">refresh</a>)" : "");
    // A job without failures ends at its progress line, with no failure list and no retry button.
    if (job.failed == 0) continue;
    out += fmt::format("<details><summary>{} not fetched (saved from the file)</summary><ul>",
                       library::with_thousands(job.failed));
    for (const auto& f : library::import_failures(job.job_id, SHOWN_FAILURES)) {
      // The address comes from the imported file and may have any scheme. Escaping keeps it from
      // breaking the markup but would not stop a javascript: link from running on a click, so
      // other schemes are shown as text.
      const std::string url = util::is_http_url(f.url)
                                  ? fmt::format(R"html(<a href="{0}" rel="noreferrer noopener">{0}</a>)html", esc(f.url))
                                  : esc(f.url);
      out += fmt::format("<li>{}: {}</li>", url, esc(f.error));
    }
    // The rest is counted from the job's full total: with 250 failures, 100 are listed and 150 are
    // "more".
    if (job.failed > SHOWN_FAILURES) out += fmt::format("<li>and {} more</li>", library::with_thousands(job.failed - SHOWN_FAILURES));
    out += fmt::format(R"html(</ul></details><form method="post" action="/import/retry/{}">{}<button type="submit">retry failed</button></form>)html",
                       job.job_id, _csrf_field());
  }
  return out;
}

Response handle_import_upload(const Request& request) {
  const UploadedFile* file = nullptr;
  // The first file sent under the field name "file" is used. The pointer refers into
  // request.files, so it is valid only as long as the request.
  for (const auto& f : request.files)
    if (f.field == "file") {
      file = &f;
      break;
    }
  if (!file || file->bytes.empty()) return handle_add_form("Choose a file to import.");
  const std::string name = shown_filename(file->filename);
  // Our own archive is the whole collection, not a list of bookmarks to fetch: it is restored.
  if (looks_like_archive(file->bytes)) {
    // The result holds either a message to show or the number that goes into the address of the
    // progress page.
    const auto started = start_restore(file->bytes);
    if (const auto* message = std::get_if<std::string>(&started)) return handle_add_form(esc(*message));
    return _redirect(fmt::format("/archive/restoring/{}", std::get<std::int64_t>(started)));
  }

  // A missing field reads as "auto". Whatever name yields no format leads to detection instead of
  // an error.
  std::optional<library::Format> format = library::format_from_name(request.body.first("format", "auto"));
  if (!format) {
    const library::Detected detected = library::detect_format(file->bytes);
    if (detected == library::Detected::unsure)
      return handle_add_form(fmt::format("Could not tell what kind of file {} is. Choose its format in the list and "
                                         "upload it again.",
                                         esc(name)));
    format = format_of(detected);
  }

  const library::ParseResult parsed = library::parse_import(file->bytes, *format);
  if (parsed.entries.empty()) {
    std::string message = fmt::format("Nothing to import from {}", esc(name));
    if (!parsed.error.empty()) message += ": " + esc(parsed.error);
    // The parser's error may already end in a full stop, so one is added only when it is missing.
    if (!message.ends_with('.')) message += ".";
    return handle_add_form(message + skipped_list(parsed, *format));
  }
  // The job is stored before the worker is woken, so that there is work to find when it looks.
  library::create_import_job(name, *format, parsed);
  library::wake_import_worker();
  return handle_add_form(fmt::format("Importing {} page(s) from {} ({}) in the background.{}",
                                     library::with_thousands(static_cast<std::int64_t>(parsed.entries.size())),
                                     esc(name), library::format_name(*format), skipped_list(parsed, *format)));
}

Response handle_import_retry(long long job_id) {
  const std::int64_t n = library::retry_failed_imports(job_id);
  // With nothing to retry the worker is left alone, and the answer says "Retrying 0 page(s)."
  if (n > 0) library::wake_import_worker();
  return handle_add_form(fmt::format("Retrying {} page(s).", library::with_thousands(n)));
}

}  // namespace bracken::web
