#include "web/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/nearby.hpp"
#include "semantic/embed.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "web/add.hpp"
#include "web/archive.hpp"
#include "web/respond.hpp"
#include "web/share.hpp"
#include "web/templates.hpp"
#include "util/console.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace bracken::web {

using web::esc;

namespace {

constexpr std::string_view NODE_MAP_URL = "https://rmap.world/";
constexpr std::string_view RNODE_URL = "https://unsigned.io/rnode/";

// The five radio parameters with the value used while they were never stored, or when the
// form leaves them out (LoRa switched off, or a field cleared).
struct LoraParam {
  std::string_view key, label, size, hint, fallback;
};
constexpr LoraParam LORA_PARAMS[] = {
    {"lora_frequency", "Frequency (Hz): ", "12",
     "ISM band frequency. Default: 867200000 (868 MHz EU). US: 915000000.", "867200000"},
    {"lora_bandwidth", "Bandwidth (Hz): ", "8", "Default: 125000", "125000"},
    {"lora_txpower", "TX Power (dBm): ", "4", "0-17 typical. Check local regulations.", "7"},
    {"lora_sf", "Spreading Factor: ", "4", "5-12. Higher = longer range, slower speed.", "8"},
    {"lora_cr", "Coding Rate: ", "4", "5-8. Higher = more error correction.", "5"},
};

// The flags this form switches with checkboxes: "1" when sent, "0" when not.
constexpr std::string_view FLAG_KEYS[] = {"sharing_enabled", "semantic_search", "use_reranker",
                                          "compress_embeddings", "tcp_enabled"};

// The switch scripts. Each dependent input is disabled exactly when its switch is off (the
// browser then leaves it out of the form), and its block is dimmed.
constexpr std::string_view TCP_SCRIPT =
    "var on=this.checked,b=document.getElementById('tcp-fields');b.style.opacity=on?'1':'0.4';"
    "b.querySelectorAll('input').forEach(function(i){i.disabled=!on;});";
constexpr std::string_view LORA_SCRIPT =
    "var on=this.checked;document.getElementById('lora-fields').style.opacity=on?'1':'0.4';"
    "document.getElementById('lora-port').disabled=!on;"
    "document.getElementById('lora-extras').querySelectorAll('input').forEach(function(i){i.disabled=!on;});";
constexpr std::string_view AI_SCRIPT =
    "var on=this.checked;document.getElementById('ai-extras').style.opacity=on?'1':'0.4';"
    "document.getElementById('reranker').disabled=!on;"
    "document.querySelector('input[name=compress_embeddings]').disabled=!on;";

bool is_on(std::string_view key, std::string_view fallback) { return store::get_setting(key, fallback) == "1"; }

std::string_view checked(bool on) { return on ? " checked" : ""; }
std::string_view disabled(bool on) { return on ? "" : " disabled"; }

// The empty text or the dimming style, for a block whose switch is on or off.
std::string_view dimmed(bool on) { return on ? "" : R"( style="opacity:0.4")"; }

// Every CR LF pair, then every lone CR, becomes LF: browsers send text areas with CR LF.
std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string sharing_section() {
  const bool require_public = store::get_setting("sharing_mode", "exclude_private") == "require_public";
  return fmt::format(
      "<h2>sharing</h2>"
      R"(<p><label><input type="checkbox" name="sharing_enabled" value="1"{}> share your site list publicly at /api/sites</label></p>)"
      R"(<div style="margin-top:0.6rem"><small>What to share:</small><br>)"
      R"(<label><input type="radio" name="sharing_mode" value="exclude_private"{}> share all pages except those tagged <code>private</code></label><br>)"
      R"(<label><input type="radio" name="sharing_mode" value="require_public"{}> share only pages tagged <code>public</code></label><br>)"
      "<small>The <code>private</code> tag always excludes a page, even in public-only mode.</small></div>"
      R"(<p style="margin-top:0.6rem">Currently sharing <b>{}</b> page(s). <a href="/share/preview">preview what subscribers would see</a></p>)",
      checked(is_on("sharing_enabled", "0")), checked(!require_public), checked(require_public),
      esc(_count_shared_pages()));
}

std::string mesh_section() {
  const bool tcp = is_on("tcp_enabled", "1");
  const bool lora = is_on("lora_enabled", "0");

  std::string extras;
  for (const auto& p : LORA_PARAMS) {
    extras += fmt::format(R"(<label>{}<input type="text" name="{}" value="{}" size="{}"{}></label> <small>{}</small><br>)",
                          p.label, p.key, esc(store::get_setting(p.key, p.fallback)), p.size, disabled(lora), p.hint);
  }

  return fmt::format(
      "<h2>mesh network</h2><p>Choose how to connect to the mesh. You can enable both for maximum reach.</p>"
      "<h3>internet</h3>"
      R"(<p><label><input type="checkbox" name="tcp_enabled" value="1"{0} onchange="{1}"> connect via internet transport node</label><br>)"
      "<small>Reach peers anywhere online.</small></p>"
      R"(<div id="tcp-fields" style="margin-top:0.5rem{2}"><small>Default: {3}:{4}</small><br>)"
      R"(<input type="text" name="transport_host" value="{5}" placeholder="hostname" size="30"{6}> )"
      R"(<input type="text" name="transport_port" value="{7}" placeholder="port" size="6"{6}>)"
      R"(<p><a href="{8}" target="_blank" rel="noreferrer noopener">discover more nodes</a></p></div>)"
      "<h3>LoRa</h3>"
      R"(<p><label><input type="checkbox" name="lora_enabled" value="1"{9} onchange="{10}"> connect via LoRa radio</label><br>)"
      R"(<small>Reach nearby peers off-grid with an <a href="{11}" target="_blank" rel="noreferrer noopener">RNode</a>.</small></p>)"
      R"(<div id="lora-fields"{12}><label>Serial port: <input type="text" name="lora_port" id="lora-port" value="{13}" placeholder="/dev/ttyUSB0" size="20"{14}></label>)"
      R"(<details><summary>advanced radio settings</summary><div id="lora-extras" style="margin-top:0.5rem">{15}</div></details></div>)",
      checked(tcp), TCP_SCRIPT, tcp ? "" : "; opacity:0.4", esc(store::DEFAULT_TRANSPORT_HOST),
      store::DEFAULT_TRANSPORT_PORT, esc(store::get_setting("transport_host", store::DEFAULT_TRANSPORT_HOST)),
      disabled(tcp), esc(store::get_setting("transport_port", store::DEFAULT_TRANSPORT_PORT)), NODE_MAP_URL,
      checked(lora), LORA_SCRIPT, RNODE_URL, dimmed(lora), esc(store::get_setting("lora_port", "")),
      disabled(lora), extras);
}

}  // namespace

namespace {

// Whole megabytes ("12"), or tenths ("1.4") when the whole is under 10 MB, so that a small
// download still shows it moving.
std::string megabytes(std::uintmax_t bytes, std::uintmax_t whole) {
  const double mb = static_cast<double>(bytes) / 1e6;
  return whole >= 10'000'000 ? fmt::format("{:.0f}", std::floor(mb)) : fmt::format("{:.1f}", std::floor(mb * 10) / 10);
}

}  // namespace

std::string model_status_paragraph() {
  const semantic::ModelStatus status = semantic::model_status();
  std::string text;
  switch (status.state) {
    case semantic::ModelState::not_loaded: text = "not loaded"; break;
    case semantic::ModelState::downloading:
      text = status.bytes_total ? fmt::format("downloading {} of {} MB", megabytes(status.bytes_done, status.bytes_total),
                                              megabytes(status.bytes_total, status.bytes_total))
                                : fmt::format("downloading {} MB so far", megabytes(status.bytes_done, status.bytes_done));
      break;
    case semantic::ModelState::loading: text = "loading"; break;
    case semantic::ModelState::ready:
      text = status.catching_up ? "ready (giving vectors to the pages saved while it loaded)" : "ready";
      break;
    case semantic::ModelState::failed:
      text = "failed: " + status.reason + ". ";
      if (status.retry_at) {
        const std::time_t at = std::chrono::system_clock::to_time_t(*status.retry_at);
        std::tm local{};
        localtime_r(&at, &local);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        text += fmt::format("Tried again at the next save or search after {}", clock);
      } else {
        text += "Tried again at the next save or search";
      }
      break;
  }
  return fmt::format(R"(<p class="meta" id="model-status">Model: {}.</p>)", esc(text));
}

namespace {

std::string search_section() {
  const bool semantic = is_on("semantic_search", "0");
  return fmt::format(
      "<h2>search</h2><h3>ai</h3>"
      R"(<p><label><input type="checkbox" name="semantic_search" value="1"{0} onchange="{1}"> semantic search (similarity matching)</label><br>)"
      "<small>Requires onnxruntime, tokenizers, hnswlib. Downloads ~30MB of models on first use.</small></p>"
      R"(<div id="ai-extras"{2}>)"
      R"(<p><label><input type="checkbox" name="use_reranker" id="reranker" value="1"{3}{4}> cross-encoder reranking (more accurate)</label><br>)"
      "<small>Uses a 22MB model. Adds ~50ms per search. Disable for faster results.</small></p>"
      R"(<p><label><input type="checkbox" name="compress_embeddings" value="1"{5}{4}> compress embeddings (50% storage savings)</label><br>)"
      "<small>Saves ~50% on storage for embeddings. Slight quality reduction at large scale.</small></p>"
      R"(<p><a href="/reindex">manage semantic index</a></p>{6}</div>)",
      checked(semantic), AI_SCRIPT, dimmed(semantic), checked(is_on("use_reranker", store::DEFAULT_USE_RERANKER)), disabled(semantic),
      checked(is_on("compress_embeddings", "0")), model_status_paragraph());
}

std::string template_section() {
  const std::string stored = store::get_setting("custom_template", "");
  const std::string& shown = stored.empty() ? web::DEFAULT_TEMPLATE : stored;
  // The line feed after the opening tag is dropped by HTML parsers; it keeps a template's own
  // leading line feed from being dropped instead.
  return "<h2>custom html</h2>"
         "<p>Edit the full page template. Use <code>{{content}}</code> where page content should appear.</p>"
         R"(<textarea name="template" rows="20" cols="60">)"
         "\n" +
         esc(shown) + R"(</textarea><p><button type="submit">save</button></p>)";
}

// The address the bookmarklet calls when the page came without a usable Host header.
constexpr std::string_view FALLBACK_HOST = "localhost:8080";

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoi(std::string(text)) <= 65535;
}

// A Host header the bookmarklet can call back: a name or IPv4 address (letters, digits, "-",
// "." and "_"), or an IPv6 address in brackets, with an optional port. Anything else (a
// listener bound to all interfaces takes any Host) would let the header steer the script.
bool is_callable_host(std::string_view host) {
  std::string_view name = host;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    return name.substr(1, name.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// ASCII `text` for a single-quoted string in a javascript: link (the link is HTML-escaped
// afterwards): quotes, backslashes, the HTML specials and "%" (which the browser decodes in a
// javascript: URL before running it) become \xNN escapes, as do controls and any other byte
// outside printable ASCII. Only a checked host and a hexadecimal token reach it.
std::string js_string_body(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '\'' || c == '\\' || c == '%' || c == '"' || c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// The bookmarklet calls this instance back at the address this page was requested on: the
// Host header, which the front end has already checked (a loopback listener takes only
// localhost, 127.0.0.1 and [::1], any port).
std::string bookmarklet_section(std::string_view gateway_host) {
  const std::string_view trimmed_host = util::trim(gateway_host);
  const std::string_view host = is_callable_host(trimmed_host) ? trimmed_host : FALLBACK_HOST;
  std::string token;
  try {
    token = _get_bookmark_token();
  } catch (const store::DiskFullError& e) {
    // The rest of the page needs no room: only the bookmarklet waits for space.
    util::say(fmt::format("Disk full: the bookmarklet's token was not saved ({})", e.sqlite_message()));
    return "<h2>bookmarklet</h2><p>The bookmarklet could not be made: there is no space left on the disk that "
           "holds Bracken's data. Free some space on the disk and reload this page.</p>";
  }
  const std::string js = "javascript:void(fetch('http://" + js_string_body(host) +
                         "/bookmark?url='+encodeURIComponent(location.href)+'&token=" + js_string_body(token) +
                         "').then(r=>r.text()).then(t=>alert(t)).catch(()=>alert('bracken not running')))";
  return fmt::format(
      "<h2>bookmarklet</h2><p>Drag this link to your bookmarks bar. Click it on any page to index it instantly.</p>"
      R"(<p><a href="{}">+ save to {}</a></p>)",
      esc(js), esc(store::get_site_name()));
}

}  // namespace

Response handle_style_form(std::string_view message, std::string_view gateway_host) {
  std::string html = "<h1>customize</h1><h2>name your search engine</h2>";
  html += fmt::format(
      R"(<form method="post" action="/style">{}<p><input type="text" name="site_name" value="{}" placeholder="bracken" size="30"></p>)",
      _csrf_field(), esc(store::get_site_name()));
  html += sharing_section();
  html += mesh_section();
  html += search_section();
  html += template_section();
  html += "</form>";
  html += bookmarklet_section(gateway_host);
  html += your_data_section();
  html += fmt::format(
      "<h2>reset</h2>"
      R"html(<form method="post" action="/style/reset" onsubmit="return confirm('Reset the template to default? Your custom template will be lost.')">)html"
      R"({0}<button type="submit">reset template to default</button></form>)"
      R"(<h2>maintenance</h2><form method="post" action="/style/vacuum">{0}<button type="submit">vacuum database</button></form>)"
      R"(<p>{1}</p><p><a href="/">back</a></p>)",
      _csrf_field(), message);
  // Always the default frame: a broken custom template cannot hide the page that repairs it.
  return _respond(html, 200, true);
}

Response handle_style_submit(const FormFields& body, std::string_view gateway_host) {
  // Unchecked and disabled inputs are not sent, and empty fields are dropped in decoding:
  // both read as absent.
  const auto present = [&](std::string_view name) { return !body.first(name).empty(); };
  const auto trimmed = [&](std::string_view name) { return util::unicode_strip(body.first(name)); };

  const std::string tmpl = normalise_line_ends(body.first("template"));
  const std::string name = trimmed("site_name");
  std::string mode = body.first("sharing_mode", "exclude_private");
  if (mode != "exclude_private" && mode != "require_public") mode = "exclude_private";

  // One transaction: a save that fails (a full disk) changes no setting at all.
  std::vector<std::pair<std::string, std::string>> values;
  const auto set = [&](std::string_view key, std::string value) { values.emplace_back(key, std::move(value)); };
  set("sharing_mode", mode);
  // The untouched editor sends the default back: store nothing, so the default stays in use.
  const bool is_default = util::unicode_strip(tmpl) == util::unicode_strip(web::DEFAULT_TEMPLATE);
  set("custom_template", is_default ? "" : tmpl);
  set("site_name", name.empty() ? "bracken" : name);
  for (const auto key : FLAG_KEYS) set(key, present(key) ? "1" : "0");
  // The model is fetched and loaded in the background, so that the first save or search after
  // switching on does not wait for it (or, until it is ready, goes on without it).
  if (present("semantic_search")) semantic::start_model_load();
  // Disabled while the internet switch is off: keep what was stored.
  for (const auto key : {"transport_host", "transport_port"}) {
    // The port is stored as typed; start-up decides what to do with one that is not a number.
    if (std::string value = trimmed(key); !value.empty()) set(key, std::move(value));
  }
  set("lora_enabled", present("lora_enabled") ? "1" : "0");
  set("lora_port", trimmed("lora_port"));
  for (const auto& p : LORA_PARAMS) set(p.key, present(p.key) ? trimmed(p.key) : std::string(p.fallback));
  store::set_settings(values);
  // The announce carries the shared name: nearby instances learn a new one at once.
  mesh::announce_if_changed(mesh::announce_app_data(present("sharing_enabled"), store::get_site_name()));

  return handle_style_form("Saved. Restart Bracken for mesh network changes to take effect.", gateway_host);
}

Response handle_template_reset(std::string_view gateway_host) {
  store::set_setting("custom_template", "");
  return handle_style_form("Template reset to default.", gateway_host);
}

Response handle_vacuum(std::string_view gateway_host) {
  store::vacuum_db();
  return handle_style_form("Database vacuumed.", gateway_host);
}

namespace {

// What the search box understands besides plain words, with an example of each.
std::string search_syntax_section() {
  struct Operator {
    std::string_view form, meaning, example;
  };
  constexpr Operator OPERATORS[] = {
      {"\"exact phrase\"", "the words side by side, in this order", "\"solar panels\""},
      {"-word", "pages without the word; -\"a phrase\" leaves out a phrase", "solar -wind"},
      {"OR", "either of the words or phrases on its two sides (in capitals)", "tidal OR wind"},
      {"tag:name", "pages with this tag; tag:\"two words\" for a tag with blanks, -tag:name for pages without it",
       "tag:diy"},
      {"site:example.org", "pages on this host or any of its subdomains; -site: leaves them out",
       "solar site:example.org"},
      {"after:YYYY-MM-DD", "saved on that day or later", "after:2024-01-01"},
      {"before:YYYY-MM-DD", "saved before that day (the day itself is not included)",
       "after:2024-01-01 before:2024-02-01 (January 2024)"},
      {"is:dead", "pages whose last link check found them gone (404 or 410) or unreachable; is:moved and "
       "is:changed for the others it flags, -is: to leave them out",
       "solar is:dead"},
  };
  std::string items;
  for (const auto& op : OPERATORS) {
    items += fmt::format("<li><code>{}</code> — {}, for example <code>{}</code></li>", esc(op.form), esc(op.meaning),
                         esc(op.example));
  }
  return fmt::format(
      "<h2>search syntax</h2><p>{}</p><ul>{}</ul><p>{}</p><p>{}</p><p>{}</p>",
      esc("Plain words find the pages that hold all of them, the last word also as the start of a longer one. "
          "Beside them the search box reads:"),
      items,
      esc("A search of filters alone lists the pages that pass them, the most recently saved first. Anything that "
          "cannot be read as syntax (an unclosed quote, a lone -, OR at either end, tag: without a name, a date that "
          "does not exist) is searched as plain words."),
      esc("Pages from subscriptions follow the same words and phrases, tags (as their instance sent them) and sites; "
          "they carry no saved time and are never checked, so a search with before:, after: or is: shows none of them. "
          "Links from your trusted sites follow the words, phrases and sites, and are not shown for a search with "
          "tag:, before:, after: or is:. "
          "With semantic search on, the pages it adds pass the same filters and exclusions."),
      esc("Keys on the search page, while no text field has focus: / goes to the search box, j and k move between "
          "the results, Enter opens the one chosen."));
}

}  // namespace

Response handle_about() {
  long long pages = 0, tags = 0, subscriptions = 0;
  {
    auto conn = store::get_db();
    pages = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM pages").value_or(0);
    tags = conn->query_one<std::int64_t>("SELECT COUNT(DISTINCT tag_id) FROM page_tags").value_or(0);
    subscriptions = conn->query_one<std::int64_t>("SELECT COUNT(*) FROM subscriptions").value_or(0);
  }
  const std::string dest_hash = store::get_setting("dest_hash", "");

  std::string html = fmt::format(
      "<h1>{}</h1><p>A personal search engine, built for the slow web.</p>"
      "<p>Bracken is about taking back the internet. No algorithms, no ads, no tracking. Just human-curated "
      "pages shared freely across a mesh network.</p>"
      "<ul><li><b>{}</b> page(s) indexed</li><li><b>{}</b> tag(s)</li><li><b>{}</b> subscription(s)</li></ul>",
      esc(store::get_site_name()), esc(pages), esc(tags), esc(subscriptions));
  html += is_on("sharing_enabled", "0")
              ? "<p>This instance shares its index publicly. Subscribe to join the network.</p>"
              : "<p>This instance is private.</p>";
  if (!dest_hash.empty()) {
    html += fmt::format(
        "<h2>subscribe</h2><p>To subscribe to this instance, add this destination hash in your Bracken:</p>"
        "<pre>{}</pre>",
        esc(dest_hash));
  }
  html +=
      "<h2>your data</h2><p>Everything is stored locally under <code>~/.bracken/</code>:</p><ul>"
      "<li><code>bracken_identity</code> — your permanent mesh identity. If you lose this file, your "
      "destination hash changes and subscribers have to re-subscribe to the new one.</li>"
      "<li><code>index.db</code> — your full reading history: every page, note, tag, and synced remote page.</li>"
      "<li><code>models/</code> — the semantic search model if you enabled it (redownloadable, safe to delete).</li>"
      "</ul>"
      "<p><b>Back up <code>~/.bracken/</code> periodically.</b> Copying the whole directory to another device "
      "preserves your identity and index together. The <a href=\"/export\">export</a> page gives you a JSON dump "
      "of pages only — it does not preserve your identity or subscription state, so it is a migration aid, not "
      "a substitute for a full backup.</p>"
      "<h2>what is the slow web?</h2><p>The slow web is a movement for intentionality over speed, human curation "
      "over algorithmic feeds, privacy over surveillance, and community over corporations. Every page in this "
      "index was saved by a person because they found it valuable — not because an algorithm told them to "
      "click.</p>"
      "<h2>how it works</h2><ul><li>Save pages you find valuable with the bookmarklet or /add</li>"
      "<li>Search your personal index — queries never leave your machine</li>"
      "<li>Subscribe to friends over Reticulum — encrypted, decentralized, works without the internet</li>"
      "<li>Tag and organize your collection into curated lists</li></ul>";
  html += search_syntax_section();
  html += R"(<p><a href="/">search</a> | <a href="/pages">browse</a> | <a href="/tags">tags</a></p>)";
  return _respond(html);
}

}  // namespace bracken::web
