/*
 * Checks how text is escaped for HTML and how a page body is put into its surrounding frame. The
 * framing tests save settings through the store and then compare the output of wrap_page, mostly
 * as whole strings, so a changed space or newline in the markup fails them. Settings must be saved
 * before the call that is meant to see them.
 */
#include "web/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace bracken::web {
namespace {

using ::testing::HasSubstr;

TEST(Esc, EscapesTheFiveCharactersOnce) {
  // The ampersand must not be escaped after the others: "<" would become "&lt;" and then
  // "&amp;lt;".
  EXPECT_EQ(esc("a<b'c>d&e\"f"), "a&lt;b&#x27;c&gt;d&amp;e&quot;f");
  // Existing entities get no special treatment; their ampersand is escaped like any other.
  EXPECT_EQ(esc("&lt;"), "&amp;lt;");
  EXPECT_EQ(esc(42), "42");
  EXPECT_EQ(esc(""), "");
}

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override { store::init_db(); }
  // As a member, this is constructed before SetUp runs, so it is already in place when init_db is
  // called. GoogleTest builds a new fixture for each test.
  testing::ScopedHome home_;
};

TEST_F(FramingTest, DefaultFrameHasNavigationWithEscapedName) {
  store::set_setting("site_name", "Tom & <Jerry>");
  EXPECT_EQ(wrap_page("BODY"),
            "<html>\n<head>\n<meta name=\"referrer\" content=\"no-referrer\">\n"
            "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n</head>\n<body>\n"
            "<p><b><a href=\"/\">Tom &amp; &lt;Jerry&gt;</a></b> | <a href=\"/\">search</a> | "
            "<a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a> | <a href=\"/subscriptions\">subscriptions</a> | "
            "<a href=\"/style\">customize</a> | <a href=\"/about\">about</a></p>\n<hr>\nBODY\n</body>\n</html>");
}

// The site name is the user's text: placeholders in it are shown, never filled.
TEST_F(FramingTest, PlaceholdersInTheSiteNameStayText) {
  for (const std::string name : {"{{content}}", "a {{content}} b {{content}}", "{{title}}", "{}{0}"}) {
    store::set_setting("site_name", name);
    // No custom template is saved in this test, so both flag values must give the same page.
    for (const bool use_default : {false, true}) {
      const std::string page = wrap_page("BODY", use_default);
      EXPECT_EQ(page, "<html>\n<head>\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                      "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n</head>\n<body>\n"
                      "<p><b><a href=\"/\">" + name + "</a></b> | <a href=\"/\">search</a> | "
                      "<a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a> | <a href=\"/subscriptions\">subscriptions</a> | "
                      "<a href=\"/style\">customize</a> | <a href=\"/about\">about</a></p>\n<hr>\nBODY\n</body>\n</html>")
          << name;
    }
  }
}

TEST_F(FramingTest, CustomTemplateRules) {
  EXPECT_EQ(DEFAULT_TEMPLATE,
            "<html>\n<head>\n<meta name=\"referrer\" content=\"no-referrer\">\n"
            "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n</head>\n<body>\n"
            "{{content}}\n</body>\n</html>");

  // Every placeholder is filled, and the exact match shows that no navigation is added around a
  // custom template.
  store::set_setting("custom_template", "<main>{{content}}|{{content}}</main>");
  EXPECT_EQ(wrap_page("B"), "<main>B|B</main>");
  // The inserted body is not searched again for the placeholder.
  EXPECT_EQ(wrap_page("{{content}}"), "<main>{{content}}|{{content}}</main>");
  // The settings page always uses the default frame.
  EXPECT_THAT(wrap_page("B", true), HasSubstr("<a href=\"/style\">customize</a>"));

  store::set_setting("custom_template", "<main>no placeholder</main>");
  // A template without the placeholder would lose the body, so the default is used instead. The 11
  // is the length of "{{content}}".
  EXPECT_EQ(wrap_page("B"), _default_template().replace(_default_template().find("{{content}}"), 11, "B"));
}

}  // namespace
}  // namespace bracken::web
