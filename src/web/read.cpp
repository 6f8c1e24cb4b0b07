/*
 * Builds the HTML reading view of a saved page and handles the buttons on it. Both the plain GET
 * and the address conflict in the move handler end in reading_view, which loads the page's rows,
 * lets go of its connection, asks the link checker for its findings and then assembles the
 * sections from top to bottom. The other POST outcomes for a single page redirect back to that
 * view, apart from a 404, so what a handler changed shows up through a fresh read of the store.
 */
#include "web/read.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "library/link_check.hpp"
#include "store/store.hpp"
#include "store/tags.hpp"
#include "util/links.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "web/respond.hpp"
#include "web/similar.hpp"
#include "web/templates.hpp"

namespace bracken::web {

using library::Health;

namespace {

// An address as a link when it is a web address, else as text.
std::string address(const std::string& url) {
  // A stored address with another scheme, such as javascript:, must not become clickable, so it is
  // shown as escaped text only.
  if (!util::is_http_url(url)) return esc(url);
  return fmt::format(R"(<a href="{0}" rel="noreferrer noopener">{0}</a>)", esc(url));
}

// Starts with its own blank and is empty without a check time, so callers can append it straight
// after a full stop.
std::string when(const library::PageHealth& h) {
  return h.checked_at.empty() ? "" : fmt::format(" <small>(checked {} UTC)</small>", esc(h.checked_at));
}

// What the link checker knows of the page, in words, with its buttons.
std::string health_section(long long id, const std::optional<library::PageHealth>& health) {
  std::string text;
  // A page without a health record goes through the same switch as a default PageHealth.
  const library::PageHealth h = health.value_or(library::PageHealth{});
  switch (h.state) {
    case Health::unchecked:
      text = "Not checked yet.";
      break;
    case Health::fine:
      text = "Fine: the page answers with the text kept here." + when(h);
      break;
    case Health::moved:
      text = fmt::format("Moved: the address now leads for good to {}.{}", address(h.moved_to), when(h));
      break;
    case Health::gone:
      text = fmt::format("Gone: the site says the page is no longer there ({}).{}", esc(h.detail), when(h));
      break;
    case Health::unreachable:
      text = fmt::format("Unreachable: the site did not answer on {} checks on separate days ({}).{}", h.failures,
                         esc(h.detail), when(h));
      break;
    case Health::changed:
      text = fmt::format("Changed: the page now says something else ({}); below is the copy kept here.{}",
                         esc(h.detail), when(h));
      break;
  }
  // Failed checks short of the threshold leave the state as it was, so a page can read as fine and
  // still carry a count, which is told here. The unreachable text above already gives its count
  // and detail, hence the exclusion.
  if (h.state != Health::unreachable && h.failures > 0)
    text += fmt::format(" The last check failed ({}): {} of {} failed checks on separate days before it counts as "
                        "unreachable.",
                        esc(h.detail), h.failures, library::UNREACHABLE_AFTER);
  if (h.requested) text += " A check is on its way.";

  std::string forms = fmt::format(
      R"(<form method="post" action="/health/check/{}" style="display:inline">{}<button type="submit">check now</button></form>)",
      id, _csrf_field());
  // The same two conditions that handle_take_new_url tests again on submit, so the button appears
  // only where the handler would act on it.
  if (h.state == Health::moved && util::is_http_url(h.moved_to))
    forms += fmt::format(
        R"( <form method="post" action="/health/move/{}" style="display:inline">{}<button type="submit">use the new address</button></form>)",
        id, _csrf_field());
  return fmt::format(R"(<section class="health"><h2>link health</h2><p class="health-state">{}</p><p>{}</p></section>)",
                     text, forms);
}

// This collection's pages most like this one, between the text and its links. The reading view
// is the owner's: every saved page may be listed.
std::string similar_section(long long page_id) { return similar_pages_fragment(page_id, library::Audience::owner); }

// Everything needed from the store is copied into locals inside the inner block, because the HTML
// is built after the connection is gone. The status is a parameter so that a refused action can
// show the page with its message and an error code.
Response reading_view(long long id, std::string_view msg, int status) {
  std::string url, title, body, note, saved;
  std::vector<std::string> tags;
  std::vector<std::tuple<std::string, std::string>> links;
  {
    auto conn = store::get_db();
    const auto row = conn->query_one<std::string, std::string, std::string, std::string, std::string>(
        "SELECT url, ifnull(title, ''), ifnull(body, ''), ifnull(note, ''), ifnull(last_modified, '') FROM pages "
        "WHERE id = ?",
        id);
    if (!row) return _error(404);
    std::tie(url, title, body, note, saved) = *row;
    tags = store::_get_page_tags(id, &*conn);
    links = conn->query<std::string, std::string>("SELECT url, ifnull(label, '') FROM links WHERE page_id = ? ORDER BY id",
                                                  id);
  }  // given back before the health is read on a connection of its own
  const auto health = library::page_health(id);

  std::string html = fmt::format(R"(<article class="kept-copy"><h1>{}</h1>)", esc(title.empty() ? url : title));
  if (!msg.empty()) html += fmt::format(R"(<p class="success">{}</p>)", esc(msg));
  html += fmt::format(R"(<p class="meta">saved {} · {}</p>)", esc(saved), address(url));
  if (!note.empty()) html += fmt::format(R"(<p class="note">Note: <em>{}</em></p>)", esc(note));
  if (!tags.empty()) {
    std::string items;
    for (const auto& t : tags)
      items += fmt::format(R"({}<a href="{}">[{}]</a>)", items.empty() ? "" : " ", esc(util::tag_path(t)), esc(t));
    html += fmt::format(R"(<p class="tags">{}</p>)", items);
  }
  html += health_section(id, health);
  // The strip is only a test: a body of nothing but whitespace would yield no paragraphs and leave
  // an empty section, so it gets the placeholder too.
  html += fmt::format(R"(<section class="text">{}</section>)",
                      util::unicode_strip(body).empty() ? "<p><em>No text was kept for this page.</em></p>"
                                                        : _text_paragraphs(body));
  html += similar_section(id);
  if (!links.empty()) {
    std::string items;
    for (const auto& [link, label] : links)
      items += fmt::format("<li>{} <small>{}</small></li>",
                           util::is_http_url(link)
                               ? fmt::format(R"(<a href="{}" rel="noreferrer noopener">{}</a>)", esc(link), esc(label))
                               : esc(label),
                           esc(link));
    html += fmt::format(R"(<section class="links"><h2>links ({})</h2><ul>{}</ul></section>)", links.size(), items);
  }
  html += fmt::format(
      R"(<p><a href="/edit/{0}">edit</a> | <a href="/pages">all pages</a> | <a href="/pages?problems=1">pages with a problem</a> | <a href="/">search</a></p></article>)",
      id);
  return _respond(html, status);
}

}  // namespace

// The stored string is turned into a Health value and the badge is written from that value's name,
// so the text given never reaches the HTML itself and needs no escaping.
std::string health_badge(std::string_view state) {
  const Health h = library::health_from_name(state);
  if (!library::is_problem(h)) return "";
  return fmt::format(R"( <span class="health health-{0}">{0}</span>)", library::health_name(h));
}

std::string _text_paragraphs(std::string_view body) {
  std::string html;
  // Blank pieces are dropped here, so empty lines between paragraphs and the space left in front
  // of a cut leave no empty tags.
  const auto paragraph = [&](std::string_view text) {
    const std::string p = util::unicode_strip(text);
    if (!p.empty()) html += "<p>" + esc(p) + "</p>";
  };
  std::size_t start = 0;
  while (start <= body.size()) {
    // For the last line find gives npos, which min turns into the body's size; start then becomes
    // size + 1 and ends the loop. With "a\nb" the ends are 1 and 3, and start goes 0, 2, 4.
    const std::size_t end = std::min(body.find('\n', start), body.size());
    std::string_view line = body.substr(start, end - start);
    // A long line: cut after the first sentence end once PARAGRAPH_CHARS bytes are in.
    while (line.size() > PARAGRAPH_CHARS) {
      std::size_t cut = std::string_view::npos;
      // The bound keeps line[i + 1] inside the line, so a full stop at the very end is no cut. In
      // a line of 1000 bytes with ". " at index 640, cut is 641 and the remaining 359 bytes end
      // the outer loop. Cutting after an ASCII mark never splits a UTF-8 character.
      for (std::size_t i = PARAGRAPH_CHARS; i + 1 < line.size(); ++i) {
        if ((line[i] == '.' || line[i] == '!' || line[i] == '?') && line[i + 1] == ' ') {
          cut = i + 1;
          break;
        }
      }
      // Without a sentence end the rest stays one paragraph, however long. Going on with npos
      // would loop wrongly and remove_prefix would run past the end.
      if (cut == std::string_view::npos) break;
      paragraph(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    paragraph(line);
    start = end + 1;
  }
  return html;
}

Response handle_read(long long id, const FormFields& query) { return reading_view(id, query.first("msg"), 200); }

Response handle_check_page(long long id) {
  // A false result means there is no such page; otherwise the redirect keeps a browser reload from
  // posting again.
  if (!library::request_check(id)) return _error(404);
  return _redirect(fmt::format("/read/{}", id));
}

Response handle_check_all() {
  library::request_check_all();
  return _redirect("/pages?problems=1");
}

// Reads the state and target from the store rather than from the form, since the view the button
// was on may be older than the latest check.
Response handle_take_new_url(long long id) {
  std::string target;
  {
    auto conn = store::get_db();
    const auto row = conn->query_one<std::string, std::string>(
        "SELECT h.state, h.moved_to FROM link_health h JOIN pages p ON p.id = h.page_id WHERE h.page_id = ?", id);
    // No row means no health record or no page; the reading view sorts that out and answers 404
    // for the latter.
    if (!row) return _redirect(fmt::format("/read/{}", id));
    const auto& [state, moved] = *row;
    if (library::health_from_name(state) != Health::moved || !util::is_http_url(moved))
      return _redirect(fmt::format("/read/{}", id));
    target = moved;
    // Excluding the page's own id means that only a different page counts as a conflict.
    if (conn->query_one<int>("SELECT 1 FROM pages WHERE url = ? AND id <> ?", target, id))
      return reading_view(id, "Another saved page has that address already: " + target, 409);
    // Both updates commit together, so the page never has its new address beside findings about
    // the old one.
    store::Transaction tx(*conn);
    // The user's choice, like an edit: it moves last_modified, so subscribers see the new address.
    conn->run("UPDATE pages SET url = ?, last_modified = strftime('%Y-%m-%dT%H:%M:%S','now') WHERE id = ?", target, id);
    // What was learned was about the old address; the new one is checked next.
    conn->run("UPDATE link_health SET state = '', moved_to = '', failures = 0, last_failure_at = '', detail = '', "
              "due_at = '', requested = 1 WHERE page_id = ?",
              id);
    tx.commit();
  }
  // Comes after the commit, so a check started by this call finds the new address in the store.
  library::request_check(id);
  return _redirect(fmt::format("/read/{}", id));
}

}  // namespace bracken::web
