/*
 * Builds the HTML for listing, editing, tagging and deleting saved pages, and carries out the
 * changes those forms send. Each handler takes its own connection from the store. Changes follow
 * one order: alter the rows, clean up tags left without a page, commit, then redirect to the list,
 * so a reload does not send the form again. A bulk deletion passes through its handler twice,
 * first to show a confirmation page and then, with the confirmed field set, to delete. Values from
 * the database or the request are escaped where they are put into the markup.
 */
#include "web/pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "store/store.hpp"
#include "web/read.hpp"
#include "web/respond.hpp"
#include "web/templates.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "store/tags.hpp"

namespace bracken::web {

using web::esc;

namespace {

// ---- Page markup ---------------------------------------------------------------------------

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  // Nothing is escaped here, because the result serves both as markup (tag links) and as the plain
  // tag list handed to the store.
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Rows to skip for a list page. The page number has no upper bound, so a page past every
// possible row skips everything instead of overflowing.
long long list_offset(long long page) {
  // The division rounds down, so every page - 1 up to this value can be multiplied without
  // overflow. With 20 rows to a page, for example, page 3 would skip (3 - 1) * 20 = 40 rows.
  constexpr long long last = std::numeric_limits<long long>::max() / BROWSE_PER_PAGE;
  return page - 1 > last ? std::numeric_limits<long long>::max() : (page - 1) * BROWSE_PER_PAGE;
}

std::string plural(long long n) { return n == 1 ? "" : "s"; }

// The address of one tag's list, HTML-escaped: a link that leads back to exactly this tag.
std::string tag_href(std::string_view name) { return esc(util::tag_path(name)); }

// Each name is used twice, as an address made by tag_href and as the visible text, so a tag
// "music" reads [music].
std::string tag_links(const std::vector<std::string>& tags) {
  std::vector<std::string> links;
  links.reserve(tags.size());
  for (const auto& t : tags) links.push_back(fmt::format(R"(<a href="{}">[{}]</a>)", tag_href(t), esc(t)));
  return join(links, " ");
}

std::string note_part(const std::string& note) {
  // The dash belongs to the result, so a page without a note shows no stray separator.
  return note.empty() ? "" : fmt::format(" — <em>{}</em>", esc(note));
}

// The page's address, a link only for http and https (a manual entry may have saved any scheme).
std::string url_part(const std::string& url) {
  if (!util::is_http_url(url)) return fmt::format("<small>({})</small>", esc(url));
  return fmt::format(R"(<small>(<a href="{0}" rel="noreferrer noopener">{0}</a>)</small>)", esc(url));
}

// Asks before a bulk deletion, and lets the select-all box tick every page on the list.
constexpr std::string_view LIST_SCRIPT = R"js(<script>
(function () {
  var all = document.getElementById('select-all');
  var boxes = function () { return document.querySelectorAll('input[type="checkbox"][name="ids"]'); };
  all.addEventListener('change', function () {
    var b = boxes();
    for (var i = 0; i < b.length; i++) b[i].checked = all.checked;
  });
  document.getElementById('bulk-delete').addEventListener('click', function (event) {
    var n = 0, b = boxes();
    for (var i = 0; i < b.length; i++) if (b[i].checked) n++;
    if (n === 0 || !window.confirm('Delete ' + n + ' selected page' + (n === 1 ? '' : 's') + '?')) {
      event.preventDefault();
    }
  });
})();
</script>)js";

// This has no form of its own: handle_pages places it inside the list's form, so either button
// sends the ticked ids along, and the clicked one arrives as `action`. LIST_SCRIPT finds the
// delete button by its id, so the two must be changed together.
constexpr std::string_view BULK_ACTIONS =
    R"(<details><summary>bulk actions</summary><p><button type="submit" name="action" value="delete" id="bulk-delete">delete selected</button></p>)"
    R"html(<p><input name="bulk_tags" placeholder="tags (comma-separated)" size="40"> <select name="tag_mode"><option value="add">add tags</option><option value="replace">replace tags</option></select> <button type="submit" name="action" value="retag">retag selected</button></p></details>)html";

constexpr std::string_view RETAG_MISSING_PAGES =
    "Some of the selected pages no longer exist, so no page was retagged.";

// Removes one page with its tag links and links; chunks and the full-text entry follow.
void delete_page(store::Connection& conn, long long id) {
  // Rows that refer to the page go before the page itself. Nothing is committed here: callers
  // delete as many pages as they need, clean up the tags and commit once, so a bulk deletion takes
  // effect as a whole.
  conn.run("DELETE FROM page_tags WHERE page_id = ?", id);
  conn.run("DELETE FROM links WHERE page_id = ?", id);
  conn.run("DELETE FROM pages WHERE id = ?", id);
}

Response render_bulk_delete_confirm(const std::vector<long long>& ids) {
  auto conn = store::get_db();
  // One placeholder is made per id, and the ids are bound as values. The list is never empty here,
  // because handle_bulk_action returns early when none was sent.
  const auto rows = conn->query<std::int64_t, std::string, std::string>(
      "SELECT id, url, title FROM pages WHERE id IN (" + store::placeholders(ids.size()) + ")", ids);
  // Every selected page is already gone, so there is nothing to confirm.
  if (rows.empty()) return _redirect("/pages");

  // The count and the hidden ids come from the rows found, not from the ids sent. If 4, 4 and 9
  // are sent and page 9 no longer exists, the form asks about 1 page and carries only id 4.
  const auto n = static_cast<long long>(rows.size());
  std::string items, hidden;
  for (const auto& [id, url, title] : rows) {
    items += fmt::format("<li><b>{}</b><br><small>{}</small></li>", esc(title.empty() ? url : title), esc(url));
    hidden += fmt::format(R"(<input type="hidden" name="ids" value="{}">)", esc(id));
  }
  // The form posts back to the same address with action=delete and confirmed=1, which is what
  // takes handle_bulk_action past the confirmation and on to the deletion.
  return _respond(fmt::format(
      R"(<h1>confirm delete</h1><p>Remove the following {0} page{1}?</p><ul>{2}</ul>)"
      R"(<form method="post" action="/pages/bulk">{3}{4}<input type="hidden" name="action" value="delete"><input type="hidden" name="confirmed" value="1">)"
      R"(<button type="submit">yes, delete {0} page{1}</button></form> <a href="/pages">cancel</a>)",
      n, plural(n), items, _csrf_field(), hidden));
}

}  // namespace

// ---- Handlers ------------------------------------------------------------------------------

Response handle_pages(const FormFields& query) {
  const std::string msg = query.first("msg");
  const long long page = _paginate(query);
  const long long offset = list_offset(page);
  // problems=1: only the pages whose last check found a problem (see library/link_check.hpp).
  const bool problems = query.first("problems") == "1";
  // This condition is appended to both the count and the list query, so the total and the page
  // navigation match the rows shown. Both queries must therefore keep the alias p. It is fixed
  // text and holds nothing from the request.
  const std::string only = problems ? " WHERE p.id IN (SELECT page_id FROM link_health WHERE state IN "
                                      "('moved', 'gone', 'unreachable', 'changed'))"
                                    : "";

  auto conn = store::get_db();
  const long long total = conn->query_one<std::int64_t>("SELECT count(*) FROM pages p" + only).value_or(0);
  // The LEFT JOIN keeps pages that have no link_health row yet, and ifnull gives them an empty
  // state instead of NULL. The descending id puts the newest pages first and keeps the order
  // stable from one list page to the next.
  const auto rows = conn->query<std::int64_t, std::string, std::string, std::string, std::string>(
      "SELECT p.id, p.url, p.title, p.note, ifnull(h.state, '') FROM pages p LEFT JOIN link_health h ON h.page_id = p.id" +
          only + " ORDER BY p.id DESC LIMIT ? OFFSET ?",
      BROWSE_PER_PAGE, offset);

  std::string items;
  for (const auto& [id, url, title, note, health] : rows) {
    // The tags are looked up once per listed row, on the connection already held here.
    const auto tags = store::_get_page_tags(id, &*conn);
    // The checkbox name "ids" is shared by three places: this markup, LIST_SCRIPT, which ticks and
    // counts the boxes, and handle_bulk_action, which reads them.
    items += fmt::format(
        R"(<li><label><input type="checkbox" name="ids" value="{0}"> {1}</label>{2}{3} {4} <a href="/edit/{0}">edit</a> <a href="/delete/{0}">remove</a> <a href="/read/{0}">read</a>{5}</li>)",
        esc(id), esc(title), note_part(note), tags.empty() ? "" : " " + tag_links(tags), url_part(url),
        health_badge(health));
  }

  std::string html = problems ? fmt::format("<h1>pages with a problem ({})</h1>", total)
                              : fmt::format("<h1>indexed pages ({})</h1>", total);
  if (!msg.empty()) html += fmt::format(R"(<p class="success">{}</p>)", esc(msg));
  if (problems) {
    // This counts the checks requested for the whole collection, not just for the pages listed
    // here.
    const long long waiting =
        conn->query_one<std::int64_t>("SELECT count(*) FROM link_health WHERE requested = 1").value_or(0);
    // This form is closed before the bulk form opens, since HTML forms cannot be nested.
    html += fmt::format(
        R"(<p>Pages whose address moved, is gone or unreachable, or whose text changed since it was kept. {}</p>)"
        R"(<form method="post" action="/health/check-all">{}<button type="submit">check all pages now</button></form>)",
        waiting > 0 ? fmt::format("{} check(s) waiting in the background.", waiting) : "", _csrf_field());
  }
  html += R"(<form method="post" action="/pages/bulk">)";
  html += _csrf_field();
  html += R"(<p><label><input type="checkbox" id="select-all"> select all</label></p>)";
  html += fmt::format("<ul>{}</ul>", items);
  // The base address keeps problems=1, so moving to another list page does not drop the filter.
  html += _page_nav(page, total, problems ? "/pages?problems=1" : "/pages", BROWSE_PER_PAGE);
  html += BULK_ACTIONS;
  html += "</form>";
  // The script runs as soon as it is read and looks up the select-all box and the delete button at
  // once, so it has to come after both. Placed earlier it would find null and stop.
  html += LIST_SCRIPT;
  html += R"(<p><a href="/export">export</a> | <a href="/import">import</a></p><a href="/">back</a>)";
  html += problems ? R"(<p><a href="/pages">all pages</a></p>)"
                   : R"(<p><a href="/pages?problems=1">only pages with a problem</a></p>)";
  return _respond(html);
}

Response handle_bulk_action(const FormFields& body) {
  const auto raw_ids = body.all("ids");
  const std::string action = body.first("action");
  if (raw_ids.empty()) return _redirect("/pages");

  std::vector<long long> ids;
  ids.reserve(raw_ids.size());
  // All ids are parsed before anything is changed, so a single malformed one refuses the whole
  // request with 400.
  for (const auto& raw : raw_ids) {
    const auto id = util::parse_integer(raw);
    if (!id) return _error(400);
    ids.push_back(*id);
  }

  // This server-side step holds even when the script's own question never ran. The first POST only
  // shows the confirmation and changes nothing.
  if (action == "delete" && body.first("confirmed") != "1") return render_bulk_delete_confirm(ids);

  auto conn = store::get_db();
  if (action == "delete") {
    // An id whose page is already gone matches no rows and does not stop the others.
    for (const auto id : ids) delete_page(*conn, id);
    // The cleanup has to follow the deletions, since only then have tags lost their last page, and
    // it comes before the commit so both take effect together.
    store::_cleanup_orphaned_tags(*conn);
    conn->commit();
  } else if (action == "retag") {
    // Blank input leaves every page as it is, even in replace mode, so a bulk retag cannot be used
    // to clear tags.
    const std::string new_tags = util::unicode_strip(body.first("bulk_tags"));
    // A missing mode means "add"; any other value than "add" replaces the tags.
    const std::string mode = body.first("tag_mode", "add");
    if (!new_tags.empty()) {
      try {
        for (const auto id : ids) {
          if (mode == "add") {
            std::set<std::string> merged;  // byte order of UTF-8 is code point order
            for (auto& t : store::_get_page_tags(id, &*conn)) merged.insert(std::move(t));
            for (auto& t : store::_parse_tag_string(new_tags)) merged.insert(std::move(t));
            // The store call sets the page's whole tag list, so the existing tags must be in it or
            // they would be lost. A page tagged "art, music" that is given "music, zen" ends up
            // with "art, music, zen", the set having dropped the duplicate.
            store::_set_page_tags(id, join(std::vector<std::string>(merged.begin(), merged.end()), ", "), &*conn);
          } else {
            store::_set_page_tags(id, new_tags, &*conn);
          }
        }
      } catch (const store::Error& e) {
        // A selected page was deleted meanwhile (in another tab): linking a tag to it fails on
        // its foreign key. All or nothing: the whole retag is rolled back, and the list says why.
        if (e.code() != SQLITE_CONSTRAINT_FOREIGNKEY) throw;
        // The rollback comes before the list is built, so the pages retagged earlier in the loop
        // show their old tags again.
        conn->rollback();
        // The reason travels as the msg field, just as it would in a query string, and
        // handle_pages escapes it. The status is then set to 409, because the list itself reports
        // an ordinary success.
        Response list = handle_pages(FormFields{{"msg", std::string(RETAG_MISSING_PAGES)}});
        list.status = 409;
        return list;
      }
      store::_cleanup_orphaned_tags(*conn);
      conn->commit();
    }
  }
  // An unknown action changes nothing and ends here too.
  return _redirect("/pages");
}

Response handle_edit_form(long long id) {
  auto conn = store::get_db();
  const auto row = conn->query_one<std::int64_t, std::string, std::string, std::string, std::string, std::string>(
      "SELECT id, url, title, body, note, summary FROM pages WHERE id = ?", id);
  if (!row) return _error(404);
  const auto& [page_id, url, title, body, note, summary] = *row;
  // The tags are joined in the comma-separated form that handle_edit_submit hands to the store, so
  // saving with the field untouched sends the same tags back.
  const std::string tags = join(store::_get_page_tags(page_id, &*conn), ", ");

  return _respond(fmt::format(
      R"(<h1>edit page</h1><p><b>{1}</b><br><small>{2}</small></p>)"
      R"(<form method="post" action="/edit/{0}">{6})"
      R"(<label>Title:</label><br><input name="title" value="{1}" size="60"><br><br>)"
      R"(<label>Summary (shown in search results):</label><br><textarea name="summary" rows="3" cols="60">{3}</textarea><br><br>)"
      R"(<label>Note (why you saved this):</label><br><input name="note" value="{4}" size="50"><br><br>)"
      R"(<label>Tags (comma-separated):</label><br><input name="tags" value="{5}" size="50"> <small>(tag: private to keep private)</small><br><br>)"
      R"(<button type="submit">save</button></form><a href="/pages">back</a>)",
      esc(page_id), esc(title), esc(url), esc(summary), esc(note), esc(tags), _csrf_field()));
}

Response handle_edit_submit(long long id, const FormFields& body) {
  // All four fields are trimmed and none is required: one that the user clears is stored as empty,
  // the title included.
  const std::string title = util::unicode_strip(body.first("title"));
  const std::string summary = util::unicode_strip(body.first("summary"));
  const std::string note = util::unicode_strip(body.first("note"));
  const std::string tags = util::unicode_strip(body.first("tags"));

  // In the UPDATE below, SQL evaluates the right-hand sides against the old row, so the CASE still
  // compares the old title and note although the same statement replaces them. IS NOT also gives a
  // definite answer for NULL, where <> would not. Title and note are bound twice, first for the
  // comparison and then for the new values, so the argument order matters.
  auto conn = store::get_db();
  // A new title or note is a change subscribers see: it moves last_modified (UTC), so the next
  // partial sync offers the page. The summary is not shared.
  conn->run("UPDATE pages SET last_modified = CASE WHEN title IS NOT ? OR note IS NOT ? "
            "THEN strftime('%Y-%m-%dT%H:%M:%S','now') ELSE last_modified END, "
            "title = ?, summary = ?, note = ? WHERE id = ?",
            title, note, title, summary, note, id);
  store::_set_page_tags(id, tags, &*conn);
  // A tag that this edit took from its last page is removed here, within the same commit as the
  // edit.
  store::_cleanup_orphaned_tags(*conn);
  conn->commit();
  return _redirect("/pages");
}

Response handle_delete_confirm(long long id) {
  auto conn = store::get_db();
  const auto row = conn->query_one<std::int64_t, std::string, std::string>(
      "SELECT id, url, title FROM pages WHERE id = ?", id);
  if (!row) return _error(404);
  const auto& [page_id, url, title] = *row;
  // Showing this page changes nothing; the deletion happens when its form is posted to
  // handle_delete.
  return _respond(fmt::format(
      R"(<h1>confirm delete</h1><p>Remove <b>{1}</b><br><small>{2}</small></p>)"
      R"(<form method="post" action="/delete/{0}">{3}<button type="submit">yes, delete</button></form> <a href="/pages">cancel</a>)",
      esc(page_id), esc(title), esc(url), _csrf_field()));
}

Response handle_delete(long long id) {
  auto conn = store::get_db();
  // The page's existence is not checked: if it is already gone, the statements match no rows and
  // the answer is the same redirect, so sending the form twice gives no error.
  delete_page(*conn, id);
  store::_cleanup_orphaned_tags(*conn);
  conn->commit();
  return _redirect("/pages");
}

Response handle_tags() {
  auto conn = store::get_db();
  // The inner join leaves out tags that no page uses, so every count shown is at least 1.
  const auto rows = conn->query<std::string, std::int64_t>(
      "SELECT t.name, COUNT(pt.page_id) AS cnt FROM tags t JOIN page_tags pt ON t.id = pt.tag_id "
      "GROUP BY t.id ORDER BY t.name");
  if (rows.empty()) {
    return _respond(R"(<p>No tags yet. Add tags when saving or editing pages.</p><a href="/">back</a>)");
  }
  std::string items;
  for (const auto& [name, count] : rows) {
    items += fmt::format(R"(<li><a href="{}">{}</a> ({})</li>)", tag_href(name), esc(name), count);
  }
  return _respond(fmt::format("<h1>tags</h1><ul>{}</ul>", items));
}

Response handle_tag_browse(const std::string& name, const FormFields& query) {
  const long long page = _paginate(query);
  const long long offset = list_offset(page);

  auto conn = store::get_db();
  // The total covers all pages with this tag, not only the rows fetched below, because the
  // navigation needs it. A name that no tag has gives 0 and an empty list, not a 404.
  const long long total =
      conn->query_one<std::int64_t>(
              "SELECT count(*) FROM page_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.name = ?", name)
          .value_or(0);
  const auto rows = conn->query<std::int64_t, std::string, std::string, std::string>(
      "SELECT p.id, p.url, p.title, p.note FROM pages p JOIN page_tags pt ON p.id = pt.page_id "
      "JOIN tags t ON t.id = pt.tag_id WHERE t.name = ? ORDER BY p.id DESC LIMIT ? OFFSET ?",
      name, BROWSE_PER_PAGE, offset);

  std::string items;
  for (const auto& [id, url, title, note] : rows) {
    // All tags of the page are shown, the one being browsed included, so each entry also leads on
    // to related lists.
    items += fmt::format("<li>{}{} {} {}</li>", esc(title), note_part(note), tag_links(store::_get_page_tags(id, &*conn)),
                         url_part(url));
  }
  return _respond(fmt::format(
      R"(<h1>tag: {}</h1><p>{} page(s)</p><ul>{}</ul>{}<a href="/tags">all tags</a> | <a href="/">back</a>)",
      esc(name), total, items, _page_nav(page, total, tag_href(name), BROWSE_PER_PAGE)));
}

}  // namespace bracken::web
