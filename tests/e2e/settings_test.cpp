// The settings and about pages through the real program: a save with the real CSRF cookie and
// token, the values shown again on reload, the template reset and the database vacuum.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/sqlite.hpp"
#include "support/browser.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"
#include "web/templates.hpp"

namespace bracken::testing {
namespace {

using ::testing::HasSubstr;


// Drives the settings pages as a browser would and then checks the result from two sides: the HTML
// of the next page and the rows in the settings table. SetUp starts the program first, because the
// Browser needs the port it took. The tests post a form, read single values back through
// setting(), and reload /style or /about to see that the running program uses them without a
// restart.
class SettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = Program::start_server();
    ASSERT_TRUE(program_);
    browser_ = std::make_unique<Browser>(program_->port());
  }
  // Opens a fresh connection for each call, so it sees what the program has committed by then. A
  // missing row gives "<unset>", which keeps it apart from a row that holds an empty string; the
  // tests rely on that difference.
  std::string setting(const std::string& key) {
    store::Connection c(program_->home() / ".bracken" / "index.db");
    return c.query_one<std::string>("SELECT value FROM settings WHERE key = ?", key).value_or("<unset>");
  }

  std::unique_ptr<Program> program_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(SettingsE2E, SaveThenReloadShowsTheValues) {
  HttpReply r = browser_->get("/style");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"(<input type="hidden" name="_csrf" value=")" + browser_->token() + "\">"));

  // What a browser sends with the internet switch off (its inputs disabled), LoRa and semantic
  // search on, and the template editor untouched (CR LF line ends).
  std::string crlf_default;
  // Browsers send textarea text with CR LF, so each "\n" of the default becomes "\r\n" here and
  // other characters pass unchanged.
  for (const char ch : web::DEFAULT_TEMPLATE) crlf_default += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Fields left out matter as much as those sent: tcp_enabled and use_reranker are absent, as
  // unchecked boxes are, and lora_cr is sent but empty. The spaces around the site name must be
  // gone on reload.
  r = browser_->post("/style", {{"site_name", " Fern & Moss "}, {"sharing_enabled", "1"}, {"sharing_mode", "require_public"},
                                {"lora_enabled", "1"}, {"lora_port", "/dev/ttyUSB1"}, {"lora_frequency", "915000000"},
                                {"lora_bandwidth", "250000"}, {"lora_txpower", "10"}, {"lora_sf", "9"}, {"lora_cr", ""},
                                {"semantic_search", "1"}, {"compress_embeddings", "1"}, {"template", crlf_default}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_THAT(r.body, HasSubstr("<p>Saved. Restart Bracken for mesh network changes to take effect.</p>"));
  // The default template with CR LF ends must be recognised as the default. Were it stored as a
  // custom one, this instance would keep its own copy of the text.
  EXPECT_EQ(setting("custom_template"), "");
  EXPECT_EQ(setting("tcp_enabled"), "0");
  EXPECT_EQ(setting("transport_host"), "<unset>");  // kept: never stored
  // The empty field falls back to 5 and does not store an empty string.
  EXPECT_EQ(setting("lora_cr"), "5");

  r = browser_->get("/style");
  EXPECT_THAT(r.body, HasSubstr(R"(<p><b><a href="/">Fern &amp; Moss</a></b>)"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="site_name" value="Fern &amp; Moss")"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="sharing_enabled" value="1" checked>)"));
  EXPECT_THAT(r.body, HasSubstr(R"(value="require_public" checked>)"));
  // The match leaves no room for a checked attribute between the value and onchange, so it fails
  // if the switch is shown as on.
  EXPECT_THAT(r.body, HasSubstr(R"(name="tcp_enabled" value="1" onchange=)"));
  EXPECT_THAT(r.body, HasSubstr(R"(<div id="tcp-fields" style="margin-top:0.5rem; opacity:0.4">)"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="lora_port" id="lora-port" value="/dev/ttyUSB1" placeholder="/dev/ttyUSB0" size="20">)"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="lora_txpower" value="10" size="4">)"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="lora_cr" value="5" size="4">)"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="use_reranker" id="reranker" value="1">)"));
  EXPECT_THAT(r.body, HasSubstr(R"(name="compress_embeddings" value="1" checked>)"));
  // An HTML parser drops one newline right after the opening textarea tag. The page therefore
  // writes an extra one, so that the template's own first character is kept.
  EXPECT_THAT(r.body, HasSubstr(">\n" + web::esc(web::DEFAULT_TEMPLATE) + "</textarea>"));

  r = browser_->get("/about");
  EXPECT_THAT(r.body, HasSubstr("<h1>Fern &amp; Moss</h1>"));
  EXPECT_THAT(r.body, HasSubstr("<p>This instance shares its index publicly. Subscribe to join the network.</p>"));
}

// Whatever port the program took, the bookmarklet calls this instance: the address the page
// was requested on. Following it reaches the bookmark endpoint here.
TEST_F(SettingsE2E, BookmarkletCallsThisInstance) {
  const std::string port = std::to_string(program_->port());
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    // The request is written by hand so that the Host header can differ while the connection stays
    // the same; the bookmarklet must repeat whichever name was asked for.
    const HttpReply r = send_raw(program_->port(), "GET /style HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_EQ(r.status, 200) << host;
    const std::string prefix = "javascript:void(fetch(&#x27;http://" + host + "/bookmark?url=&#x27;";
    ASSERT_THAT(r.body, HasSubstr(prefix)) << host;
  }
  const std::string token = setting("bookmark_token");
  // The stored token gets the request past the token check, so the answer comes from the URL
  // check: ftp is refused in the body, with status 200.
  const HttpReply answer = browser_->get("/bookmark?url=ftp%3A%2F%2Fx.example%2F&token=" + token);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "error: invalid url");
}

TEST_F(SettingsE2E, CustomTemplateThenResetAndVacuum) {
  // The template arrives with CR LF and must be stored with plain LF, which the exact comparison
  // below depends on.
  ASSERT_EQ(browser_->post("/style", {{"template", "<main>\r\n{{content}}\r\n</main>"}, {"tcp_enabled", "1"}}).status, 200);
  EXPECT_EQ(setting("custom_template"), "<main>\n{{content}}\n</main>");
  EXPECT_TRUE(browser_->get("/about").body.starts_with("<main>\n<h1>bracken</h1>"));
  HttpReply r = browser_->get("/style");  // still the default frame
  EXPECT_TRUE(r.body.starts_with("<html>"));
  // The editor shows the template escaped, so its own tags cannot end or alter the form around it.
  EXPECT_THAT(r.body, HasSubstr(">\n&lt;main&gt;\n{{content}}\n&lt;/main&gt;</textarea>"));

  r = browser_->post("/style/reset", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<p>Template reset to default.</p>"));
  // A reset leaves an empty value in place of the template, the same state as saving the unchanged
  // default.
  EXPECT_EQ(setting("custom_template"), "");
  EXPECT_TRUE(browser_->get("/about").body.starts_with("<html>"));

  r = browser_->post("/style/vacuum", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<p>Database vacuumed.</p>"));

  // Without the token nothing runs.
  EXPECT_EQ(http_post(program_->port(), "/style/reset", "", "_csrf=" + browser_->token()).status, 403);
}

}  // namespace
}  // namespace bracken::testing
