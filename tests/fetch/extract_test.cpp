// Reading pages without the network: charset decoding, reference resolution, and the title,
// text, description and link rules of extract_page.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fetch/errors.hpp"
#include "fetch/fetch.hpp"
#include "fetch/html.hpp"

namespace bracken::fetch {
namespace {

constexpr const char* PAGE = "https://site.test/dir/page";

// Leaves the time limit of extract_page at its default. The time limit test calls extract_page
// itself to pass a smaller one.
ExtractedPage extract(const std::string& html, const std::string& url = PAGE) {
  return extract_page(html, url);
}

// Repeats whole pieces, so a multibyte character is never split. A count of zero or less gives an
// empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Links

struct LinkCase {
  const char* name;
  std::string body;  // inside <body>
  std::vector<Link> expected;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case name when a test
  // fails, instead of a dump of the struct's bytes.
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class ExtractLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ExtractLinks, FollowsTheLinkRules) {
  const LinkCase& c = GetParam();
  // Each fragment is placed in a complete document, so the cases hold only the markup that their
  // rule is about.
  ExtractedPage page = extract("<!DOCTYPE html><html><head><title>t</title></head><body>" +
                               c.body + "</body></html>");
  // Vector comparison covers order and count as well as URL and label, so a case also fixes that
  // links come out in document order.
  EXPECT_EQ(page.links, c.expected);
}

// 500 bytes but 250 characters. A cut at 200 bytes would leave 100 characters, so the expected 200
// shows that the label limit counts characters.
const std::string LONG_LABEL = repeat("\xC3\xA9", 250);  // 250 x "é"

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractLinks,
    ::testing::Values(
        LinkCase{"ReadMoreJoinsPiecesWithoutBlank", R"(<a href="/r">Read <b>more</b></a>)",
                 {{"https://site.test/r", "Readmore"}}},
        LinkCase{"ImageOnlyLinkIsLabelledWithItsUrl", R"(<a href="img"><img src="x.gif"></a>)",
                 {{"https://site.test/dir/img", "https://site.test/dir/img"}}},
        LinkCase{"QueryDropped", R"(<a href="/list?page=2">2</a><a href="/l?a">a</a>)", {}},
        LinkCase{"OnlyWebSchemesOnTheSameSite",
                 R"(<a href="javascript://site.test/%0Aalert%281%29">j</a><a href="xhttps://site.test/x">x</a>)"
                 R"(<a href="ftp://site.test/f">f</a><a href="HTTP://site.test/h">h</a>)",
                 {{"HTTP://site.test/h", "h"}}},
        LinkCase{"TrailingBareQuestionMarkKept", R"(<a href="/list?">all</a>)",
                 {{"https://site.test/list?", "all"}}},
        LinkCase{"OtherHostDropped", R"(<a href="https://other.test/x">o</a>)", {}},
        LinkCase{"OtherPortDropped", R"(<a href="https://site.test:8443/x">o</a>)", {}},
        LinkCase{"UserInfoMakesAnotherNetloc", R"(<a href="https://me@site.test/x">o</a>)", {}},
        LinkCase{"OtherSchemesDropped", R"x(<a href="mailto:me@site.test">m</a><a href="javascript:x()">j</a>)x", {}},
        LinkCase{"SkippedEndingsAnyCase",
                 R"(<a href="/doc.PDF">d</a><a href="/a.json">j</a><a href="/s.Css">c</a><a href="/p.png">p</a>)",
                 {}},
        LinkCase{"WikiNamespacesDropped",
                 R"(<a href="/wiki/Special:Random">s</a><a href="/wiki/Talk:X">t</a>)"
                 R"(<a href="/wiki/category:Y">c</a><a href="/wiki/FILE:z">f</a><a href="/wiki/Main">m</a>)",
                 {{"https://site.test/wiki/Main", "m"}}},
        LinkCase{"ActionParameterDroppedCaseSensitive",
                 R"(<a href="/w/action=edit">e</a><a href="/w/Action=view">v</a>)",
                 {{"https://site.test/w/Action=view", "v"}}},
        LinkCase{"PageItselfDropped",
                 R"(<a href="/dir/page">self</a><a href="#top">top</a><a href="">empty</a><a href="page#x">frag</a>)",
                 {}},
        LinkCase{"DuplicatesTakenOnceFirstLabelWins",
                 R"(<a href="/a">one</a><a href="/a#part">two</a><a href="https://site.test/a">three</a>)",
                 {{"https://site.test/a", "one"}}},
        LinkCase{"FragmentCut", R"(<a href="/b#section">b</a>)", {{"https://site.test/b", "b"}}},
        LinkCase{"LabelCutAt200Characters", "<a href=\"/long\">" + LONG_LABEL + "</a>",
                 {{"https://site.test/long", repeat("\xC3\xA9", 200)}}},
        LinkCase{"RelativeAndDotSegments",
                 R"(<a href="sub">s</a><a href="../up">u</a><a href="//site.test/abs">a</a>)",
                 {{"https://site.test/dir/sub", "s"},
                  {"https://site.test/up", "u"},
                  {"https://site.test/abs", "a"}}},
        LinkCase{"BaseElementPlaysNoPart", R"(<base href="https://other.test/"><a href="x">x</a>)",
                 {{"https://site.test/dir/x", "x"}}},
        LinkCase{"HrefBlanksAndLineBreaksTidied", "<a href=\" /spa\nced \">sp</a>",
                 {{"https://site.test/spaced", "sp"}}},
        LinkCase{"LinksInRemovedElementsCount",
                 R"(<nav><a href="/n">nav</a></nav><header><a href="/h">head</a></header>)"
                 R"(<footer><a href="/f">foot</a></footer><aside><a href="/s">side</a></aside>)",
                 {{"https://site.test/n", "nav"},
                  {"https://site.test/h", "head"},
                  {"https://site.test/f", "foot"},
                  {"https://site.test/s", "side"}}},
        LinkCase{"AnchorWithoutHrefIgnored", R"(<a name="x">x</a><a id="y">y</a>)", {}},
        LinkCase{"LabelPiecesStrippedCommentsAndRubyTextLeftOut",
                 "<a href=\"/k\">\n  Kan<!-- c --> <ruby>ji<rt>kan</rt><rp>(</rp></ruby>\n</a>",
                 {{"https://site.test/k", "Kanji"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Titles

struct TitleCase {
  const char* name;
  // The document as given, with no wrapper added, so a case can leave out the head or stop in the
  // middle of an element.
  std::string html;
  // PAGE stands here when the rule is expected to fall back to the URL, as opposed to an empty
  // string for a title that holds only blanks.
  std::string expected;
  friend void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }
};

class ExtractTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(ExtractTitle, FollowsTheTitleRule) {
  EXPECT_EQ(extract(GetParam().html).title, GetParam().expected);
}

// Only a title without usable content falls back to the URL; one made of blanks is stripped to an
// empty title instead. The svg cases are needed because the HTML parser reads markup inside an
// ordinary title as plain text, while a title within svg can have child elements. One child is
// looked through, so <b> Deep </b> gives "Deep", but two children give the URL. The title is
// chosen after the removed elements are gone: the one inside aside is passed over and "Shown" is
// taken.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractTitle,
    ::testing::Values(
        TitleCase{"Stripped", "<title>\n  Hello &amp; welcome \t</title>", "Hello & welcome"},
        TitleCase{"BlanksOnlyGiveEmptyTitle", "<title>   </title><p>x</p>", ""},
        TitleCase{"NoTitleGivesFinalUrl", "<p>no title here</p>", PAGE},
        TitleCase{"EmptyTitleGivesFinalUrl", "<title></title>", PAGE},
        TitleCase{"NestedOneElementDeep", "<body><svg><title><b> Deep </b></title></svg>", "Deep"},
        TitleCase{"TwoChildrenGiveFinalUrl", "<body><svg><title><b>a</b><i>b</i></title></svg>", PAGE},
        TitleCase{"FirstTitleLeftAfterRemoval",
                  "<body><aside><svg><title>Hidden</title></svg></aside><svg><title>Shown</title></svg>",
                  "Shown"},
        TitleCase{"OnlyTheFirstTitleCounts", "<title>One</title><body><svg><title>Two</title></svg>", "One"},
        TitleCase{"TruncatedDocument", "<html><head><title>Cut sh", "Cut sh"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Body text

struct BodyCase {
  const char* name;
  std::string html;
  std::string expected;
  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class ExtractBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ExtractBody, JoinsVisibleTextPieces) {
  EXPECT_EQ(extract(GetParam().html).body, GetParam().expected);
}

// Each text node is stripped at its ends, blank ones are dropped and the rest are joined with one
// blank. "  one\ntwo  " therefore keeps its inner line break, the paragraph holding only a
// no-break space adds nothing, and the result is "one\ntwo three". A comment splits the text
// around it into two nodes, which is why a<!-- d -->b reads "a b" here, whereas a link label would
// join such pieces without the blank.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractBody,
    ::testing::Values(
        BodyCase{"PiecesStrippedJoinedWithBlanksLineBreaksKept",
                 "<p>  one\ntwo  </p>\n\n<p>three</p><p> \xC2\xA0 </p>", "one\ntwo three"},
        BodyCase{"TitleTextIsPartOfIt", "<title>T</title><p>b</p>", "T b"},
        BodyCase{"RemovedElementsLeaveNothing",
                 "<p>keep</p><script>s()</script><style>p{}</style><nav>n</nav><footer>f</footer>"
                 "<header>h</header><noscript>ns</noscript><aside>a<b>b</b></aside><p>end</p>",
                 "keep end"},
        BodyCase{"TemplateRtRpAreNotText",
                 "<ruby>\xE6\xBC\xA2<rp>(</rp><rt>kan</rt><rp>)</rp></ruby><template><p>tpl</p></template>",
                 "\xE6\xBC\xA2"},
        BodyCase{"CommentsDoctypeAndProcessingInstructionsAreNotText",
                 "<!DOCTYPE html><?xml version=\"1.0\"?><!-- c --><p>a<!-- d -->b</p>", "a b"},
        BodyCase{"EntitiesDecoded", "<p>&lt;tag&gt; &eacute; &#x263A;</p>", "<tag> \xC3\xA9 \xE2\x98\xBA"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Description

struct DescriptionCase {
  const char* name;
  // Only the meta elements; the test puts them in a head and adds a small body.
  std::string metas;
  std::string expected;
  friend void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }
};

class ExtractDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(ExtractDescription, FollowsTheDescriptionRule) {
  EXPECT_EQ(extract("<head>" + GetParam().metas + "</head><body>x</body>").description,
            GetParam().expected);
}

// A description replaces what has been found so far only when it is longer, while an
// og:description counts only if nothing has been found yet. So "og text here" with 12 characters
// survives a later "short" with 5, but "og" gives way to "a longer description". A missing or
// blank content attribute does not count as found, which leaves room for a later og value. Length
// is in characters: "abcd" has 4 in 4 bytes and beats three accented letters, which have 3 in 6
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractDescription,
    ::testing::Values(
        DescriptionCase{"None", R"(<meta charset="utf-8">)", ""},
        DescriptionCase{"NameDescriptionStripped", R"(<meta NAME="Description" content="  A page. ">)", "A page."},
        DescriptionCase{"LongestNameDescriptionWins",
                        R"(<meta name="description" content="short"><meta name="description" content="the longer one">)"
                        R"(<meta name="description" content="mid size">)",
                        "the longer one"},
        DescriptionCase{"OgCountsOnlyWhileNothingFound",
                        R"(<meta property="og:description" content="from og"><meta property="og:description" content="second og">)",
                        "from og"},
        DescriptionCase{"OgAfterDescriptionIgnored",
                        R"(<meta name="description" content="desc"><meta property="OG:Description" content="longer og text">)",
                        "desc"},
        DescriptionCase{"LaterDescriptionReplacesOgOnlyWhenLonger",
                        R"(<meta property="og:description" content="og text here"><meta name="description" content="short">)",
                        "og text here"},
        DescriptionCase{"LaterLongerDescriptionReplacesOg",
                        R"(<meta property="og:description" content="og"><meta name="description" content="a longer description">)",
                        "a longer description"},
        DescriptionCase{"EmptyContentSkipped",
                        R"(<meta property="og:description" content="  "><meta name="description"><meta property="og:description" content="og">)",
                        "og"},
        DescriptionCase{"LengthCountsCharactersNotBytes",
                        "<meta name=\"description\" content=\"abcd\"><meta name=\"description\" content=\"\xC3\xA9\xC3\xA9\xC3\xA9\">",
                        "abcd"}),
    [](const auto& info) { return std::string(info.param.name); });

// The aside is left out of the body text, yet its meta element is still read. This differs from
// the title rule, which skips a title inside a removed element.
TEST(Extract, MetaInsideRemovedElementStillCounts) {
  EXPECT_EQ(extract(R"(<body><aside><meta name="description" content="aside meta"></aside>)").description,
            "aside meta");
}

// ---------------------------------------------------------------------------------------------
// Hostile input

TEST(Extract, DeepNestingDoesNotExhaustTheStack) {
  const int depth = 100000;
  // The spans are never closed, so the link and the text lie 100000 levels down. Code that walked
  // or freed the tree with one call per level would need that many stack frames.
  std::string html = "<body>" + repeat("<span>", depth) + "<a href=\"/deep\">deep</a>text";
  ExtractedPage page = extract(html);
  // Stops the test here if the count is wrong, because the next line indexes the first link.
  ASSERT_EQ(page.links.size(), 1u);
  EXPECT_EQ(page.links[0].label, "deep");
  EXPECT_EQ(page.body, "deep text");
}

TEST(Extract, ParseOverTheTimeLimitFails) {
  // Nested blocks make the parser's work grow with the square of the depth.
  std::string html = "<body>" + repeat("<div>", 100000) + "x";
  // The steady clock is not moved by changes to the system time, so the difference below is real
  // elapsed time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(extract_page(html, PAGE, std::chrono::milliseconds(50)), FetchError);
  // Throwing is not enough: the call must also come back early. The bound is far above the 50
  // milliseconds asked for, which leaves room for slow machines and for freeing the tree.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Extract, BinaryInputGivesSomeTextAndNoCrash) {
  // The fixed seed makes the engine deliver the same bytes on every run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  std::string bytes(200000, '\0');
  // The cast keeps the low eight bits of each number, so zero bytes and bytes that are not valid
  // UTF-8 turn up throughout the input.
  for (char& c : bytes) c = static_cast<char>(random());
  // An empty content type means that the header names no charset, so the choice is left to the
  // bytes themselves.
  std::string text = decode_body(bytes, "");
  ExtractedPage page = extract(text);
  // These bytes form no title element, so the title falls back to the URL.
  EXPECT_EQ(page.title, PAGE);
}

// ---------------------------------------------------------------------------------------------
// Character sets

struct CharsetCase {
  const char* name;
  // The raw response body before decoding. Cases that contain zero bytes build the string with an
  // explicit length, since a plain literal would end at the first zero.
  std::string bytes;
  // The value of the Content-Type header; an empty string stands for a response that names no
  // type.
  std::string content_type;
  // Always UTF-8. Decoding does not rewrite the markup, so a charset declaration in the input
  // appears here unchanged.
  std::string expected;
  friend void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeBody : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(DecodeBody, PicksTheCharsetAndDecodes) {
  EXPECT_EQ(decode_body(GetParam().bytes, GetParam().content_type), GetParam().expected);
}

// Pure ASCII, so the declaration reads the same in each charset tried here and can be put in front
// of both the input and the expected text.
const std::string META_1251 = "<meta charset=\"windows-1251\">";
const std::string META_KOI8 =
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">";

// A known charset in the header wins over a meta declaration. Without one, a byte order mark or a
// meta element in the first 1024 bytes decides; failing that, valid UTF-8 is kept and other input
// is read as windows-1252. Unknown names are skipped as if absent. Bytes that cannot be decoded
// become U+FFFD: in shift_jis, 82 A0 is one character and the lone 82 after it is replaced. Some
// literals are split, as in "\xBF" "caf", because a hex escape would otherwise take the letters c,
// a and f as further digits.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeBody,
    ::testing::Values(
        CharsetCase{"HeaderCharset", "caf\xE9", "text/html; charset=ISO-8859-1", "caf\xC3\xA9"},
        CharsetCase{"HeaderCharsetQuoted", "\xCF\xF0\xE8", "text/html;charset=\"windows-1251\"",
                    "\xD0\x9F\xD1\x80\xD0\xB8"},
        CharsetCase{"HeaderBeatsMeta", META_KOI8 + "\xE9", "text/html; charset=latin1",
                    META_KOI8 + "\xC3\xA9"},
        CharsetCase{"HeaderUtf8WithBomLosesTheBom", "\xEF\xBB\xBFok", "text/html; charset=utf-8", "ok"},
        CharsetCase{"BomUtf8", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/html", "caf\xC3\xA9"},
        CharsetCase{"BomUtf16Le", std::string("\xFF\xFE" "c\0a\0f\0\xE9\0", 10), "", "caf\xC3\xA9"},
        CharsetCase{"BomUtf16Be", std::string("\xFE\xFF\0c\0a\0f\0\xE9", 10), "", "caf\xC3\xA9"},
        CharsetCase{"MetaCharset", META_1251 + "\xCF", "text/html", META_1251 + "\xD0\x9F"},
        CharsetCase{"MetaHttpEquiv", META_KOI8 + "\xF0", "", META_KOI8 + "\xD0\x9F"},
        CharsetCase{"MetaInsideCommentIgnored", "<!-- " + META_1251 + " -->\xE9", "",
                    "<!-- " + META_1251 + " -->\xC3\xA9"},
        CharsetCase{"MetaPast1024BytesIgnored", std::string(1100, ' ') + META_1251 + "\xE9", "",
                    std::string(1100, ' ') + META_1251 + "\xC3\xA9"},
        CharsetCase{"MetaClaimingUtf16ReadAsUtf8", "<meta charset=utf-16>caf\xC3\xA9", "",
                    "<meta charset=utf-16>caf\xC3\xA9"},
        CharsetCase{"ValidUtf8WithoutDeclaration", "caf\xC3\xA9 \xE2\x98\xBA", "text/html",
                    "caf\xC3\xA9 \xE2\x98\xBA"},
        CharsetCase{"Latin1WithoutDeclarationFallsBackTo1252", "<p>Caf\xE9 cr\xE8me</p>", "text/html",
                    "<p>Caf\xC3\xA9 cr\xC3\xA8me</p>"},
        CharsetCase{"Windows1252Punctuation", "\x93quoted\x94 \x80", "", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC"},
        CharsetCase{"UndefinedByteBecomesReplacement", "a\x81\xE9", "", "a\xEF\xBF\xBD\xC3\xA9"},
        CharsetCase{"UnknownCharsetNameFallsThrough", "caf\xC3\xA9", "text/html; charset=no-such-set",
                    "caf\xC3\xA9"},
        CharsetCase{"UnknownCharsetThenLatin1", "caf\xE9", "text/html; charset=x-unknown", "caf\xC3\xA9"},
        CharsetCase{"PathLikeCharsetNameRefused", "caf\xE9", "text/html; charset=../../tmp/x",
                    "caf\xC3\xA9"},
        CharsetCase{"DeclaredUtf8RepairsBadBytes", "a\xFF" "b", "text/html; charset=UTF-8",
                    "a\xEF\xBF\xBD" "b"},
        CharsetCase{"TruncatedMultibyteCharacter", "\x82\xA0\x82", "text/html; charset=shift_jis",
                    "\xE3\x81\x82\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Reference resolution (the examples of RFC 3986, section 5.4)

TEST(ResolveReference, Rfc3986Examples) {
  // The base has a parameter and a query so that the cases show what survives: "?y" keeps "d;p"
  // and replaces only the query, while "g" replaces the whole last segment.
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},          {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},        {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},  {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},   {"..", "http://a/b/"},          {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"}, {"../../../g", "http://a/g"},  {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},  {"g.", "http://a/b/c/g."},      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
  };
  // The reference is added to the message because one loop checks all the pairs.
  for (const auto& [ref, expected] : cases) EXPECT_EQ(resolve_reference(base, ref), expected) << ref;
  // A base with an empty path has no last segment to replace, so a slash must be put between host
  // and reference.
  EXPECT_EQ(resolve_reference("https://site.test", "x"), "https://site.test/x");
}

// ---------------------------------------------------------------------------------------------
// Block pages

TEST(IsBlockedResponse, StatusOrPhrase) {
  struct Case {
    const char* html;
    long status;
    bool blocked;
  };
  // Status 403 is enough with any text; otherwise a known phrase must occur, in any letter case,
  // and it counts under 200, 404 and 503 alike. The last row shows that the phrase must match as a
  // whole: "access was denied" is not "access denied".
  const Case cases[] = {
      {"<p>welcome</p>", 403, true},
      {"<p>welcome</p>", 200, false},
      {"Protected by CloudFlare", 200, true},
      {"JUST A MOMENT...", 503, true},
      {"Please enable JavaScript and cookies to continue", 200, true},
      {"Request Rejected", 200, true},
      {"access denied", 404, true},
      {"access was denied", 200, false},
  };
  for (const Case& c : cases) EXPECT_EQ(_is_blocked_response(c.html, c.status), c.blocked) << c.html;
}

}  // namespace
}  // namespace bracken::fetch
