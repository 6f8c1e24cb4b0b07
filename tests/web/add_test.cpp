// The add/import/export handlers called directly, for what HTTP cannot deliver (bytes the front
// end would have repaired) and what needs no fetched page. The end-to-end tests cover the rest.
#include "web/add.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/handler_test.hpp"
#include "support/models.hpp"

#ifdef BRACKEN_HAVE_ONNXRUNTIME
#include "semantic/embed.hpp"
#endif

#include <string>

#include "store/store.hpp"
#include "web/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


class AddHandlers : public testing::HandlerTest {
 protected:
  static std::string committed(const std::string& sql) {
    store::Connection c(store::DATABASE());
    return c.query_one<std::string>(sql).value_or("<none>");
  }
};

TEST_F(AddHandlers, ImportSortsOutBadInputWithoutFetching) {
  struct Case { std::string data, message; };
  const Case cases[] = {
      {"[\"\xff\"]", "Invalid JSON."},  // not UTF-8: the parser refuses it
      {"[\"\\ud800\"]", "Invalid JSON."},  // a lone surrogate
      {"[1, {\"url\": 2}, {\"url\": \"x\", \"note\": []}, {\"url\": \"\"}, {\"url\": \"https://127.0.0.1/\"}]",
       "Imported 0 page(s). 4 error(s)."},
      {"[]", "Imported 0 page(s). 0 error(s)."},
      // Deep nesting is parsed and freed without recursion.
      {std::string(200000, '[') + std::string(200000, ']'), "Imported 0 page(s). 1 error(s)."},
  };
  for (const auto& c : cases) {
    Response r = handle_import_submit({{"data", c.data}});
    // An entry to fetch makes a background job: the form follows it to its end.
    const auto at = r.body.find("/import?job=");
    for (int i = 0; at != std::string::npos && i < 1500 && r.body.find("Importing") != std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = handle_import_status({{"job", r.body.substr(at + 12, r.body.find('"', at) - at - 12)}});
    }
    EXPECT_THAT(r.body, HasSubstr("</form><p>" + c.message + "</p>")) << c.data.substr(0, 80) << r.body;
  }
  EXPECT_EQ(committed("SELECT count(*) FROM pages"), "0");
}

TEST_F(AddHandlers, BookmarkTokenIsMadeOnceAndGuardsTheEndpoint) {
  const std::string token = _get_bookmark_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(_get_bookmark_token(), token);
  EXPECT_EQ(committed("SELECT value FROM settings WHERE key = 'bookmark_token'"), token);

  Response r = handle_bookmark({{"token", token + " "}, {"url", "https://127.0.0.1/"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "error: invalid or missing token");
  r = handle_bookmark({{"token", token}, {"url", " ftp://x/ "}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "error: invalid url");
  r = handle_bookmark({{"token", token}, {"url", "https://127.0.0.1/"}});
  EXPECT_EQ(r.body, "error: URL resolves to blocked address: 127.0.0.1");
  ASSERT_NE(r.headers.get("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*r.headers.get("Access-Control-Allow-Origin"), "*");
}

TEST_F(AddHandlers, ManualEntryIsSavedWithSemanticSearchOn) {
  store::set_setting("semantic_search", "1");
  struct Case {
    std::string url;
    testing::ModelFile model;
    std::string chunks, printed;
  };
  const Case cases[] = {
      {"https://m.example/a", testing::ModelFile::tiny, "1", ""},
      // The page stays saved when its vectors cannot be made; only the console hears of it.
      {"https://m.example/b", testing::ModelFile::corrupt, "0", "Error generating embeddings: "},
  };
  for (const auto& c : cases) {
#ifdef BRACKEN_HAVE_ONNXRUNTIME
    semantic::_unload_session();
    testing::install_model(semantic::MODEL_DIR(), c.model);
    if (c.model == testing::ModelFile::tiny) semantic::_get_session();  // embed never loads it
#else
    if (c.model == testing::ModelFile::tiny) continue;  // no model runtime in this build
#endif
    ::testing::internal::CaptureStdout();
    const Response r = handle_add_manual_submit({{"url", c.url}, {"manual_title", "A"}, {"manual_description", "a b"}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(r.body, HasSubstr(R"(<p>Added manually: <a href=")" + c.url + R"(" rel="noreferrer noopener">A</a></p>)"));
    EXPECT_EQ(committed("SELECT title FROM pages WHERE url = '" + c.url + "'"), "A");
    EXPECT_EQ(committed("SELECT count(*) FROM chunks c JOIN pages p ON p.id = c.page_id WHERE p.url = '" + c.url + "'"),
              c.chunks);
    EXPECT_TRUE(out.starts_with(c.printed)) << out;
    EXPECT_EQ(out.empty(), c.printed.empty()) << out;
  }
#ifdef BRACKEN_HAVE_ONNXRUNTIME
  semantic::_unload_session();
#endif
}

// The manual form does not test the scheme; only an http or https address becomes a link.
TEST_F(AddHandlers, ManualEntryLinksOnlyHttpUrls) {
  const Response r = handle_add_manual_submit({{"url", "javascript:alert(1)"}, {"manual_title", "<i>T</i>"}});
  EXPECT_THAT(r.body, HasSubstr("<p>Added manually: &lt;i&gt;T&lt;/i&gt;</p>")) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr("href=\"javascript:")));
}

TEST_F(AddHandlers, FormMessageIsInsertedAsHtml) {
  EXPECT_THAT(handle_add_form("<b>done</b>").body, HasSubstr("</form><p><b>done</b></p><a href=\"/\">back</a>"));
  EXPECT_THAT(handle_add_form("x", "subscribe").body, HasSubstr("<h1>subscribe</h1>"));
  EXPECT_THAT(handle_import_form("<i>m</i>").body, HasSubstr("</form><p><i>m</i></p><a href=\"/pages\">back</a>"));
}

}  // namespace
}  // namespace bracken::web
