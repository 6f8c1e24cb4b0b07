/*
 * Calls the handlers of the settings and about pages directly and checks two things: what a submit
 * leaves in the settings store, and the exact HTML that comes back. The path is the same in each
 * test: settings or rows are written through the store, a handler runs, and its body is searched,
 * either as a whole or one start tag at a time. The tests count on a store that starts without
 * settings or rows, while inside one test the settings carry over from case to case, so loops
 * write the old values again before a submit. Expected markup is spelled out character by
 * character, so a change of wording or attribute order in the pages has to be made here as well.
 */
#include "web/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/handler_test.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/store.hpp"
#include "web/add.hpp"
#include "web/dispatch.hpp"
#include "support/temp_dir.hpp"
#include "web/templates.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Settings = std::map<std::string, std::string>;
using web::DEFAULT_TEMPLATE;
using web::esc;

using testing::contains;

// The whole start tag that holds `marker` ("<input ... marker ...>"), or "" when there is none.
std::string tag_with(const std::string& html, const std::string& marker) {
  // The first match decides, so a marker has to be unique up to its tag. Markers therefore include
  // the closing quote of the attribute, which keeps a name from matching a longer one.
  const auto at = html.find(marker);
  if (at == std::string::npos) return "";
  // Walks back to the nearest '<', so the marker must lie inside a start tag and not in text after
  // it.
  const auto start = html.rfind('<', at);
  // The end is the first '>' after the marker, and the + 1 keeps it. In <p><input name="a"
  // size="3"></p> with the marker name="a", at is 10, start is 3 and '>' is at 27, so 25
  // characters come back. A raw '>' inside a later attribute value would cut the tag short.
  return html.substr(start, html.find('>', at) - start + 1);
}

// Builds a submitted form from pairs in the order given. A list of pairs rather than a map lets a
// case send the same field twice, which the repeated-field case needs.
FormFields form(const std::vector<std::pair<std::string, std::string>>& fields) {
  FormFields f;
  for (const auto& [k, v] : fields) f.add(k, v);
  return f;
}

// Adds to the handler fixture a way to put rows in place with plain SQL and a way to compare
// several stored settings at once.
class SettingsTest : public testing::HandlerTest {
 protected:
  // One string may hold several statements separated by semicolons. They are committed before this
  // returns, so a handler called next finds the rows whichever connection it reads through.
  static void sql(const std::string& statement) {
    auto conn = store::get_db();
    conn->exec(statement);
    conn->commit();
  }
  // The "<unset>" fallback tells a key that was not stored from one stored as an empty string,
  // which several cases expect. EXPECT rather than ASSERT lets one run report all the keys that
  // differ, each with its case label.
  static void expect_settings(const Settings& expected, const std::string& label) {
    for (const auto& [key, value] : expected) EXPECT_EQ(store::get_setting(key, "<unset>"), value) << label << ": " << key;
  }

};

// Serves two checks: what a submit stores for LoRa fields it does not receive, and what the form
// shows before anything is stored. The port is left out because its value without input is the
// empty string, not a default of this kind.
const Settings LORA_DEFAULTS = {{"lora_frequency", "867200000"}, {"lora_bandwidth", "125000"},
                                {"lora_txpower", "7"}, {"lora_sf", "8"}, {"lora_cr", "5"}};

// Absent fields fall into three groups: switches become "0", the transport host and port keep what
// was stored, and the LoRa values return to their defaults.
TEST_F(SettingsTest, SubmitStoresEveryKey) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> fields;
    Settings expected;
  };
  const std::vector<Case> cases = {
      {"everything switched off (disabled inputs are not sent)",
       {},
       {{"sharing_mode", "exclude_private"}, {"custom_template", ""}, {"site_name", "bracken"},
        {"sharing_enabled", "0"}, {"semantic_search", "0"}, {"use_reranker", "0"}, {"compress_embeddings", "0"},
        {"tcp_enabled", "0"}, {"transport_host", "kept.example"}, {"transport_port", "4965"},
        {"lora_enabled", "0"}, {"lora_port", ""}}},
      {"everything on, values trimmed",
       {{"site_name", "  My Index \t"}, {"sharing_enabled", "1"}, {"sharing_mode", "require_public"},
        {"tcp_enabled", "1"}, {"transport_host", " node.example "}, {"transport_port", " 4242 "},
        {"lora_enabled", "1"}, {"lora_port", " /dev/ttyACM0 "}, {"lora_frequency", " 915000000 "},
        {"lora_bandwidth", "250000"}, {"lora_txpower", "17"}, {"lora_sf", "12"}, {"lora_cr", "8"},
        {"semantic_search", "1"}, {"use_reranker", "1"}, {"compress_embeddings", "1"}},
       {{"site_name", "My Index"}, {"sharing_enabled", "1"}, {"sharing_mode", "require_public"},
        {"tcp_enabled", "1"}, {"transport_host", "node.example"}, {"transport_port", "4242"},
        {"lora_enabled", "1"}, {"lora_port", "/dev/ttyACM0"}, {"lora_frequency", "915000000"},
        {"lora_bandwidth", "250000"}, {"lora_txpower", "17"}, {"lora_sf", "12"}, {"lora_cr", "8"},
        {"semantic_search", "1"}, {"use_reranker", "1"}, {"compress_embeddings", "1"}}},
      {"unknown mode, blank name, port as typed, empty fields read as absent",
       {{"sharing_mode", "everything"}, {"site_name", " \u3000 "}, {"tcp_enabled", "1"},
        {"transport_host", "  "}, {"transport_port", "not a port"}, {"lora_enabled", "1"}, {"lora_sf", ""},
        {"sharing_enabled", ""}},
       {{"sharing_mode", "exclude_private"}, {"site_name", "bracken"}, {"tcp_enabled", "1"},
        {"transport_host", "kept.example"}, {"transport_port", "not a port"}, {"lora_sf", "8"},
        {"sharing_enabled", "0"}}},
      {"first value of a repeated field", {{"sharing_mode", "require_public"}, {"sharing_mode", "exclude_private"}},
       {{"sharing_mode", "require_public"}}},
  };
  for (const auto& c : cases) {
    // Written before each case because the previous one has changed them: the second stores
    // node.example, and the third expects kept.example again.
    store::set_setting("transport_host", "kept.example");
    store::set_setting("transport_port", "4965");
    // No case expects "stale", so a LoRa key that the submit failed to overwrite shows up as a
    // mismatch instead of passing on an old value.
    for (const auto& [key, _] : LORA_DEFAULTS) store::set_setting(key, "stale");
    const Response r = handle_style_submit(form(c.fields));
    EXPECT_EQ(r.status, 200) << c.label;
    EXPECT_THAT(r.body, HasSubstr("<p>Saved. Restart Bracken for mesh network changes to take effect.</p>")) << c.label;
    expect_settings(c.expected, c.label);
    // Runs for the cases that send no frequency, which leaves out the one that sets all the LoRa
    // values.
    if (!form(c.fields).contains("lora_frequency")) {
      Settings defaults = LORA_DEFAULTS;
      // Keys that the case already lists are taken out, so they are not checked twice. The third
      // case names lora_sf, which leaves four defaults to compare; the first and last name none of
      // the five.
      for (const auto& [k, v] : c.expected) defaults.erase(k);
      expect_settings(defaults, c.label + " (LoRa defaults)");
    }
  }
}

TEST_F(SettingsTest, TemplateEqualToTheDefaultIsStoredEmpty) {
  std::string crlf;
  // Browsers send the text of a textarea with CR LF line ends, so this is what an untouched editor
  // submits.
  for (const char ch : DEFAULT_TEMPLATE) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // The tail \r\r\n pins the order of the replacements. CR LF first gives \r\n and then \n\n, as
  // expected below; turning single CRs into LF first would give three line feeds.
  const std::string own = "\n  <main>{{content}}</main>\r\n<footer>x</footer>\r\r\n";
  struct Case { std::string label, submitted, stored; };
  // Surrounding whitespace is ignored when comparing with the default but kept when storing: the
  // second case ends up empty, while the fourth keeps its leading line feed and spaces.
  const Case cases[] = {
      {"untouched editor, CR LF line ends", crlf, ""},
      {"only surrounding whitespace differs", " \r\n\t" + DEFAULT_TEMPLATE + "\n\n ", ""},
      {"absent", "", ""},
      {"own template keeps its whitespace; CR LF then lone CR become LF", own,
       "\n  <main>{{content}}</main>\n<footer>x</footer>\n\n"},
      {"inner change to the default", DEFAULT_TEMPLATE + "<!-- mine -->", DEFAULT_TEMPLATE + "<!-- mine -->"},
  };
  for (const auto& c : cases) {
    // With an old value in place, an empty result proves that the submit wrote the empty string
    // and did not just leave the key alone.
    store::set_setting("custom_template", "old");
    handle_style_submit(form({{"template", c.submitted}}));
    EXPECT_EQ(store::get_setting("custom_template", "<unset>"), c.stored) << c.label;
  }
}

TEST_F(SettingsTest, FormShowsDefaultsBeforeAnythingIsStored) {
  const Response r = handle_style_form();
  EXPECT_EQ(r.status, 200);
  const std::string& b = r.body;
  // The hidden field is produced again here, so the match needs _csrf_field to give the same text
  // in this call as it gave while the page was built.
  EXPECT_THAT(b, HasSubstr("<h1>customize</h1><h2>name your search engine</h2><form method=\"post\" action=\"/style\">" +
                              _csrf_field() +
                              R"(<p><input type="text" name="site_name" value="bracken" placeholder="bracken" size="30"></p>)"));
  EXPECT_THAT(tag_with(b, R"(name="sharing_enabled")"), Not(HasSubstr("checked")));
  // Each sharing mode has a tag of its own, so the choice is looked up by its value and not by the
  // name of the setting.
  EXPECT_THAT(tag_with(b, R"(value="exclude_private")"), HasSubstr("checked"));
  EXPECT_THAT(tag_with(b, R"(value="require_public")"), Not(HasSubstr("checked")));
  EXPECT_THAT(b, HasSubstr(R"(<input type="text" name="transport_host" value=")" +
                              esc(store::DEFAULT_TRANSPORT_HOST) + R"(" placeholder="hostname" size="30">)"));
  EXPECT_THAT(b, HasSubstr("<small>Default: " + esc(store::DEFAULT_TRANSPORT_HOST) + ":4242</small>"));
  EXPECT_THAT(b, HasSubstr(R"(name="transport_port" value="4242" placeholder="port" size="6">)"));
  // The switches are off when nothing is stored, hence the disabled at the end of the LoRa inputs
  // here and in the next check.
  EXPECT_THAT(b, HasSubstr(R"(name="lora_port" id="lora-port" value="" placeholder="/dev/ttyUSB0" size="20" disabled>)"));
  EXPECT_THAT(b, HasSubstr(R"(<label>Frequency (Hz): <input type="text" name="lora_frequency" value="867200000" size="12" disabled></label> <small>ISM band frequency. Default: 867200000 (868 MHz EU). US: 915000000.</small>)"));
  for (const auto& [key, value] : LORA_DEFAULTS) EXPECT_THAT(b, HasSubstr("name=\"" + key + "\" value=\"" + value + "\"")) << key;
  EXPECT_THAT(tag_with(b, R"(name="use_reranker")"), Not(HasSubstr("checked")));
  // An HTML parser drops one line feed directly after the textarea tag. The page writes that one
  // itself, so a template that starts with a line feed of its own keeps it when the form is opened
  // and saved again.
  EXPECT_THAT(b, HasSubstr(R"(<textarea name="template" rows="20" cols="60">)"
                          "\n" + esc(DEFAULT_TEMPLATE) + "</textarea>"));
  EXPECT_THAT(b, HasSubstr("Currently sharing <b>0</b> page(s). "));
  EXPECT_THAT(b, HasSubstr(R"(<button type="submit">save</button></p></form><h2>bookmarklet</h2>)"));
  // The html delimiter is needed because the confirm call ends in a parenthesis followed by a
  // quote, which would close a plain raw string.
  EXPECT_THAT(b, HasSubstr(R"html(<h2>reset</h2><form method="post" action="/style/reset" onsubmit="return confirm('Reset the template to default? Your custom template will be lost.')">)html" +
                              _csrf_field() + R"(<button type="submit">reset template to default</button></form>)"));
  EXPECT_THAT(b, HasSubstr(R"(<form method="post" action="/style/vacuum">)" + _csrf_field() +
                              R"(<button type="submit">vacuum database</button></form><p></p><p><a href="/">back</a></p>)"));
}

// Every switch, off and on: its own box, the inputs it governs and the dimming of its block.
TEST_F(SettingsTest, SwitchesShowCheckedDisabledAndDimmedStates) {
  // The dimmed and lit blocks are whole start tags. They are given for each switch because the tcp
  // block keeps its margin style when lit, whereas the other two have no style attribute left.
  struct Switch {
    std::string key, block_tag;
    std::vector<std::string> inputs;
    std::string dimmed_block, lit_block;
  };
  const Switch switches[] = {
      {"tcp_enabled", R"(id="tcp-fields")", {R"(name="transport_host")", R"(name="transport_port")"},
       R"(<div id="tcp-fields" style="margin-top:0.5rem; opacity:0.4">)", R"(<div id="tcp-fields" style="margin-top:0.5rem">)"},
      {"lora_enabled", R"(id="lora-fields")",
       {R"(name="lora_port")", R"(name="lora_frequency")", R"(name="lora_bandwidth")", R"(name="lora_txpower")",
        R"(name="lora_sf")", R"(name="lora_cr")"},
       R"(<div id="lora-fields" style="opacity:0.4">)", R"(<div id="lora-fields">)"},
      {"semantic_search", R"(id="ai-extras")", {R"(name="use_reranker")", R"(name="compress_embeddings")"},
       R"(<div id="ai-extras" style="opacity:0.4">)", R"(<div id="ai-extras">)"},
  };
  for (const auto& s : switches) {
    for (const bool on : {false, true}) {
      // Off comes before on, so each switch stays on while the following ones are tested and when
      // the loop ends.
      store::set_setting(s.key, on ? "1" : "0");
      const std::string b = handle_style_form().body;
      const std::string label = s.key + (on ? " on" : " off");
      // The leading space asks for the attribute itself. A switch tag also carries an inline
      // script, where the same letters could follow a dot.
      EXPECT_THAT(tag_with(b, "name=\"" + s.key + "\""), testing::HasSubstrIf(on, " checked")) << label;
      EXPECT_THAT(b, HasSubstr(on ? s.lit_block : s.dimmed_block)) << label;
      // The governed inputs run opposite to their switch, hence !on: they are disabled exactly
      // while it is off.
      for (const auto& input : s.inputs) EXPECT_THAT(tag_with(b, input), testing::HasSubstrIf(!on, " disabled")) << label << " " << input;
    }
  }
  // Flags of the dependent boxes show as stored, whatever their switch.
  store::set_setting("use_reranker", "1");
  store::set_setting("sharing_mode", "require_public");
  store::set_setting("sharing_enabled", "1");
  const std::string b = handle_style_form().body;
  EXPECT_THAT(tag_with(b, R"(name="use_reranker")"), HasSubstr(" checked"));
  EXPECT_THAT(tag_with(b, R"(name="compress_embeddings")"), Not(HasSubstr(" checked")));
  EXPECT_THAT(tag_with(b, R"(value="require_public")"), HasSubstr(" checked"));
  EXPECT_THAT(tag_with(b, R"(value="exclude_private")"), Not(HasSubstr(" checked")));
  EXPECT_THAT(tag_with(b, R"(name="sharing_enabled")"), HasSubstr(" checked"));
}

// The scripts switch exactly the inputs the page itself disables, and dim the same blocks.
TEST_F(SettingsTest, SwitchScriptsNameTheirInputsAndBlocks) {
  // The scripts are read out of the start tags through tag_with, which stops at the first '>'
  // after the name. An arrow function in a script would therefore cut off the rest of it.
  const std::string b = handle_style_form().body;
  const std::string tcp = tag_with(b, R"(name="tcp_enabled")");
  // This script takes whatever inputs the block holds, so one added inside tcp-fields is switched
  // along with the others. Its opacity of 0.4 is the same figure the page writes into the style of
  // a dimmed block.
  EXPECT_THAT(tcp, HasSubstr("getElementById('tcp-fields');b.style.opacity=on?'1':'0.4';"
                            "b.querySelectorAll('input').forEach(function(i){i.disabled=!on;});"));
  const std::string lora = tag_with(b, R"(name="lora_enabled")");
  // LoRa is split: the port is reached by its own id, the remaining inputs through lora-extras. An
  // input placed outside both would not follow the switch.
  EXPECT_THAT(lora, HasSubstr("getElementById('lora-fields').style.opacity=on?'1':'0.4';"));
  EXPECT_THAT(lora, HasSubstr("getElementById('lora-port').disabled=!on;"));
  EXPECT_THAT(lora, HasSubstr("getElementById('lora-extras').querySelectorAll('input').forEach(function(i){i.disabled=!on;});"));
  const std::string ai = tag_with(b, R"(name="semantic_search")");
  EXPECT_THAT(ai, HasSubstr("getElementById('ai-extras').style.opacity=on?'1':'0.4';"));
  EXPECT_THAT(ai, HasSubstr("getElementById('reranker').disabled=!on;"));
  EXPECT_THAT(ai, HasSubstr("querySelector('input[name=compress_embeddings]').disabled=!on;"));
  // The script above finds the box by id while the form sends it by name, so both have to be on
  // the same tag.
  EXPECT_THAT(tag_with(b, R"(name="use_reranker")"), HasSubstr(R"(id="reranker")"));
}

TEST_F(SettingsTest, StoredValuesAreEscaped) {
  // Holds a tag, both kinds of quote and an ampersand, the characters that could end an attribute
  // value or start markup.
  const std::string markup = R"(<b>"it's" & co</b>)";
  for (const auto* key : {"site_name", "transport_host", "transport_port", "lora_port", "lora_cr"}) store::set_setting(key, markup);
  // The closing textarea tag would end the editor early if it were written out raw, and the script
  // would then become part of the page.
  store::set_setting("custom_template", "<p>{{content}}</p></textarea><script>x</script>");
  const std::string b = handle_style_form().body;
  EXPECT_THAT(b, Not(HasSubstr(markup)));
  // Looks for the script with its content x, so that script tags belonging to the page itself do
  // not count.
  EXPECT_THAT(b, Not(HasSubstr("<script>x")));
  for (const auto* name : {"site_name", "transport_host", "transport_port", "lora_port", "lora_cr"})
    EXPECT_THAT(tag_with(b, std::string("name=\"") + name + "\""), HasSubstr("value=\"" + esc(markup) + "\"")) << name;
  // The {{content}} inside the editor has to come out as text, although the same marker is what a
  // frame replaces with the page.
  EXPECT_THAT(b, HasSubstr("\n&lt;p&gt;{{content}}&lt;/p&gt;&lt;/textarea&gt;&lt;script&gt;x&lt;/script&gt;</textarea>"));
  EXPECT_THAT(b, HasSubstr("+ save to " + esc(markup) + "</a>"));
  EXPECT_THAT(b, HasSubstr("<p><b><a href=\"/\">" + esc(markup) + "</a></b>"));  // the default frame's bar
}

TEST_F(SettingsTest, SettingsPageUsesTheDefaultFrameAboutPageTheCustomOne) {
  // The second template has no {{content}}, so a page framed by it would lose its content. The
  // settings form must stay reachable then, since that is where the template is repaired or reset.
  for (const std::string tmpl : {"<main class=\"mine\">{{content}}</main>", "<main class=\"mine\">broken</main>"}) {
    store::set_setting("custom_template", tmpl);
    const std::string settings = handle_style_form().body;
    // The editor shows the template too, but with its '<' escaped. The raw tag could thus only
    // come from the frame.
    EXPECT_THAT(settings, Not(HasSubstr("<main class=\"mine\">"))) << tmpl;
    EXPECT_THAT(settings, HasSubstr(R"(<a href="/style">customize</a> | <a href="/about">about</a></p>)" "\n<hr>\n<h1>customize</h1>")) << tmpl;
    EXPECT_THAT(settings, HasSubstr("<h1>customize</h1>"));
  }
  // Stored again because the loop ends with the template that has no {{content}}.
  store::set_setting("custom_template", "<main class=\"mine\">{{content}}</main>");
  // Checks the very start of the body: a custom template replaces the whole frame, with nothing
  // written ahead of it.
  EXPECT_TRUE(handle_about().body.starts_with("<main class=\"mine\"><h1>bracken</h1>"));
}

// Relies on _count_shared_pages (shared list) and _get_bookmark_token (add pages).
TEST_F(SettingsTest, SharedCountAndBookmarklet) {
  // Page 1 is both private and public, page 2 public, page 3 untagged. Leaving out private pages
  // gives 2 and 3, a count of two. Requiring public gives only page 2, because private outweighs
  // public on page 1.
  sql("INSERT INTO pages (id, url, title) VALUES (1, 'https://a.example/', 'a'), (2, 'https://b.example/', 'b'), "
      "(3, 'https://c.example/', 'c');"
      "INSERT INTO tags (id, name) VALUES (1, 'private'), (2, 'public');"
      "INSERT INTO page_tags VALUES (1, 1), (2, 2), (1, 2)");
  EXPECT_THAT(handle_style_form().body, HasSubstr("Currently sharing <b>2</b> page(s). "));  // sharing off: counted anyway
  store::set_setting("sharing_mode", "require_public");
  EXPECT_THAT(handle_style_form().body, HasSubstr("Currently sharing <b>1</b> page(s). "));

  const std::string first = handle_style_form().body;
  const std::string token = store::get_setting("bookmark_token");
  // The token is 32 lower-case hexadecimal digits, so it can stand in the script's quoted string
  // without any escaping.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string js = "javascript:void(fetch('http://localhost:8080/bookmark?url='+encodeURIComponent(location.href)+'&token=" +
                         token + "').then(r=>r.text()).then(t=>alert(t)).catch(()=>alert('bracken not running')))";
  EXPECT_THAT(first, HasSubstr("<h2>bookmarklet</h2><p>Drag this link to your bookmarks bar. Click it on any page to index it instantly.</p>"
                              "<p><a href=\"" + esc(js) + "\">+ save to bracken</a></p>"));
  EXPECT_THAT(handle_style_form().body, HasSubstr(esc(js)));  // the same token every time
}

// The bookmarklet calls back the address the settings page was requested on.
TEST_F(SettingsTest, BookmarkletCallsTheRequestedHost) {
  // Fetched before any page is shown. The token is stored on first use, so the pages below must
  // carry this same one.
  const std::string token = _get_bookmark_token();
  const auto bookmarklet = [&](const std::string& origin) {
    return esc("javascript:void(fetch('" + origin + "/bookmark?url='+encodeURIComponent(location.href)+'&token=" +
               token + "').then(r=>r.text()).then(t=>alert(t)).catch(()=>alert('bracken not running')))");
  };
  struct Case { std::string host, origin; };
  // Port 65535 is the highest accepted and 65536 falls back to the fixed address. An IPv6 address
  // needs its brackets, as otherwise its colons cannot be told from the one before a port. Percent
  // signs are refused because a javascript: address is percent-decoded before it runs, so h%27st
  // would put a quote into the script's string.
  const Case cases[] = {
      {"localhost:8081", "http://localhost:8081"},
      {"127.0.0.1:45678", "http://127.0.0.1:45678"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"[::1]", "http://[::1]"},
      {"localhost", "http://localhost"},
      {" bracken.lan:9000 ", "http://bracken.lan:9000"},  // a listener on all interfaces
      {"192.0.2.7:65535", "http://192.0.2.7:65535"},
      // Nothing usable: the fixed address.
      {"", "http://localhost:8080"},
      {"evil.example/x?", "http://localhost:8080"},
      {"a'+alert(1)+'", "http://localhost:8080"},
      {"user@host:1", "http://localhost:8080"},
      {"host:65536", "http://localhost:8080"},
      {"host:", "http://localhost:8080"},
      {"::1", "http://localhost:8080"},
      {"[::1%25lo]:1", "http://localhost:8080"},
      {"h%27st", "http://localhost:8080"},
  };
  for (const auto& c : cases) {
    const std::string body = handle_style_form("", c.host).body;
    EXPECT_THAT(body, HasSubstr("<p><a href=\"" + bookmarklet(c.origin) + "\">+ save to bracken</a></p>")) << c.host;
  }

  // Through the dispatcher: every route that shows the settings page passes the Host on.
  Request get;
  get.path = "/style";
  get.gateway_host = "localhost:8123";
  EXPECT_THAT(dispatch_request(get).body, HasSubstr(bookmarklet("http://localhost:8123"))) << "GET /style";
  // These posts answer with the settings page itself instead of a redirect, so each needs the Host
  // to build the bookmarklet.
  for (const std::string path : {"/style", "/style/reset", "/style/vacuum"}) {
    Request post;
    post.method = "POST";
    post.path = path;
    // The cookie and the form field carry the same made-up value, which lets the post get through
    // to its handler.
    post.cookies["_csrf"] = "t0ken";
    post.body.add("_csrf", "t0ken");
    post.gateway_host = "localhost:8123";
    EXPECT_THAT(dispatch_request(post).body, HasSubstr(bookmarklet("http://localhost:8123"))) << path;
  }
}

TEST_F(SettingsTest, ResetAndVacuumAnswerWithTheSettingsPage) {
  store::set_setting("custom_template", "<main>{{content}}</main>");
  sql("INSERT INTO pages (url, title) VALUES ('https://a.example/', 'kept')");
  Response r = handle_template_reset();
  EXPECT_EQ(r.status, 200);
  // A reset stores the empty string, the same state that submitting the unchanged default leads
  // to, and the editor then shows the default text.
  EXPECT_EQ(store::get_setting("custom_template", "<unset>"), "");
  EXPECT_THAT(r.body, HasSubstr("<p>Template reset to default.</p>"));
  EXPECT_THAT(r.body, HasSubstr(">\n" + esc(DEFAULT_TEMPLATE) + "</textarea>"));

  r = handle_vacuum();
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<p>Database vacuumed.</p>"));
  // VACUUM rewrites the whole database file, so the row saved before it is read back to see that
  // the content survived.
  auto conn = store::get_db();
  EXPECT_EQ(conn->query_one<std::string>("SELECT title FROM pages"), "kept");
}

TEST_F(SettingsTest, AboutPage) {
  std::string b = handle_about().body;
  EXPECT_THAT(b, HasSubstr("<h1>bracken</h1><p>A personal search engine, built for the slow web.</p>"));
  EXPECT_THAT(b, HasSubstr("<ul><li><b>0</b> page(s) indexed</li><li><b>0</b> tag(s)</li><li><b>0</b> subscription(s)</li></ul>"
                          "<p>This instance is private.</p><h2>your data</h2>"));
  // Neither sharing nor a destination hash is set yet. The marker ends in the closing heading tag
  // because the word subscribe alone could also occur in running text.
  EXPECT_THAT(b, Not(HasSubstr("subscribe</h2>")));
  EXPECT_THAT(b, HasSubstr("<li><code>index.db</code> — your full reading history: every page, note, tag, and synced remote page.</li>"));
  EXPECT_THAT(b, HasSubstr(R"(<p><a href="/">search</a> | <a href="/pages">browse</a> | <a href="/tags">tags</a></p>)"));
  // The query syntax, each operator with an example, quotes escaped.
  EXPECT_THAT(b, HasSubstr("<h2>search syntax</h2>"));
  // The dash after the code element makes sure that each operator is followed by an explanation.
  // Inside this loop the name form hides the helper function of that name.
  for (const std::string form : {"<code>&quot;exact phrase&quot;</code>", "<code>-word</code>", "<code>OR</code>",
                                 "<code>tag:name</code>", "<code>site:example.org</code>",
                                 "<code>after:YYYY-MM-DD</code>", "<code>before:YYYY-MM-DD</code>",
                                 "<code>is:dead</code>"})
    EXPECT_THAT(b, HasSubstr("<li>" + form + " — ")) << form;

  // Three tags exist but the page reports two: orphan is on no page and is not counted, while used
  // counts once although two pages have it.
  sql("INSERT INTO pages (id, url) VALUES (1, 'https://a.example/'), (2, 'https://b.example/'), (3, 'https://c.example/');"
      "INSERT INTO tags (id, name) VALUES (1, 'used'), (2, 'also'), (3, 'orphan');"
      "INSERT INTO page_tags VALUES (1, 1), (2, 1), (2, 2);"
      "INSERT INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff')");
  store::set_setting("sharing_enabled", "1");
  // The hash is stored with its angle brackets, and the page shows them as part of the text,
  // escaped.
  store::set_setting("dest_hash", "<0123456789abcdef0123456789abcdef>");
  store::set_setting("site_name", "Tom & <Jerry>");
  b = handle_about().body;
  EXPECT_THAT(b, HasSubstr("<h1>Tom &amp; &lt;Jerry&gt;</h1>"));
  EXPECT_THAT(b, HasSubstr("<ul><li><b>3</b> page(s) indexed</li><li><b>2</b> tag(s)</li><li><b>1</b> subscription(s)</li></ul>"
                          "<p>This instance shares its index publicly. Subscribe to join the network.</p>"
                          "<h2>subscribe</h2><p>To subscribe to this instance, add this destination hash in your Bracken:</p>"
                          "<pre>&lt;0123456789abcdef0123456789abcdef&gt;</pre><h2>your data</h2>"));

  // Sharing is still on here, so this shows that the subscribe section also needs a hash: with an
  // empty one there is nothing a subscriber could add.
  store::set_setting("dest_hash", "");
  EXPECT_THAT(handle_about().body, Not(HasSubstr("subscribe</h2>")));
}

}  // namespace
}  // namespace bracken::web
