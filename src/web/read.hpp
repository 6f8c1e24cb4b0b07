// The kept copy: a reading view of what Bracken kept of a saved page (title, the text in
// paragraphs, note, tags, saved time, original address, its links, and what the link checker
// last found), readable whatever became of the site; and the link-health actions: "check now"
// for one page or for all, and taking the new address of a page that moved.
//
// Plain HTML without script; every value from the store passes through esc(). The POST handlers
// run after the dispatcher's CSRF check and answer at once: checks happen in the background
// (library/link_check.hpp).
#pragma once

#include <string>
#include <string_view>

#include "web/records.hpp"

namespace bracken::web {

// " <span class="health health-gone">gone</span>" for a state with a problem (moved, gone,
// unreachable, changed); empty for fine, unchecked or anything else. For lists of pages.
std::string health_badge(std::string_view state);

// A page's text as HTML paragraphs, escaped: one per line of the text, and a long line cut
// after a sentence once it holds PARAGRAPH_CHARS bytes (extracted text is mostly one line).
inline constexpr std::size_t PARAGRAPH_CHARS = 600;
std::string _text_paragraphs(std::string_view body);

// GET /read/{id}: the reading view; 404 for an id without a page. The field "msg" is shown
// (escaped) when given.
Response handle_read(long long id, const FormFields& query);
// POST /health/check/{id}: asks for a check of the page and goes back to its reading view;
// 404 for an id without a page.
Response handle_check_page(long long id);
// POST /health/check-all: asks for a check of every page and goes to the list of pages with a
// problem, which tells how many checks are waiting.
Response handle_check_all();
// POST /health/move/{id}: the page takes the address it moved to (when the last check found it
// moved), and a check of the new address is asked for. When another saved page has that
// address already, nothing changes and the reading view says so (409).
Response handle_take_new_url(long long id);

}  // namespace bracken::web
