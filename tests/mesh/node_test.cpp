// The request gate (what passes to the dispatcher, what is refused, how failures are answered)
// and the node identity file.
#include "mesh/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "store/store.hpp"
#include "store/tags.hpp"
#include "web/dispatch.hpp"
#include "support/gate.hpp"
#include "support/handler_test.hpp"
#include "support/temp_dir.hpp"

namespace bracken::mesh {
namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;
using rns::Value;

// Keys and nested values are given in braces, so a whole request record, query included, fits on
// one row of the tables below.
Value map_of(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::map();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

// The value goes in a list of one, the shape that holds several values for one query key. The
// bare-text shape has its own row in PassesTheAllowedRequestWithItsQuery.
Value query_since(const std::string& since) { return map_of({{"since", Value::list({Value(since)})}}); }

// A missing key and a value that is not text both give "<absent>", so a wrong record shows up as a
// readable mismatch and not as a null dereference.
std::string text(const Value& record, const char* key) {
  const Value* v = record.find(key);
  return v && v->as_text() ? *v->as_text() : "<absent>";
}
// The record must have a "status" member, as the find is not checked. A status that is not an
// integer becomes -1, which equals no status expected here.
long long status(const Value& record) { return record.find("status")->as_int().value_or(-1); }

// A dispatcher that records what it was given.
struct Recorder {
  std::vector<http::Request> seen;
  // The returned function holds a pointer to this Recorder, so the Recorder must outlive it. The
  // X-Seen header is there so that a test can see the dispatcher's own headers reach the answer.
  Dispatcher dispatcher() {
    return [this](const http::Request& r) {
      seen.push_back(r);
      http::Response response;
      response.content_type = "application/json";
      response.body = "{}";
      response.headers.set("X-Seen", "yes");
      return response;
    };
  }
};

// The gate's own refusal is plain text with a headers map that is present but empty. That tells it
// from the dispatcher's 403 in the GateDispatch tests, which is JSON and carries a header.
void expect_refusal(const Value& record) {
  EXPECT_EQ(status(record), 403);
  EXPECT_EQ(text(record, "content_type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text(record, "body"), "Forbidden: this endpoint is not available over Reticulum.");
  // Guards the dereference below. A fatal failure here leaves only this helper; the calling test
  // goes on with its next check.
  ASSERT_TRUE(record.find("headers") && record.find("headers")->as_map());
  EXPECT_TRUE(record.find("headers")->as_map()->empty());
}

// Method and path are matched exactly: letter case, blanks, a trailing slash or a query glued to
// the path each make a request that is refused, not one that is tidied up and passed.
TEST(RequestGate, RefusesEverythingButGetOfTheListOrTheName) {
  const std::vector<std::pair<std::string, Value>> refused{
      {"no data", Value()},
      {"data not a map", Value("GET /api/sites")},
      {"empty map: GET of /", Value::map()},
      {"POST", map_of({{"method", "POST"}, {"path", "/api/sites"}})},
      {"lower-case get", map_of({{"method", "get"}, {"path", "/api/sites"}})},
      {"root", map_of({{"method", "GET"}, {"path", "/"}})},
      {"trailing slash", map_of({{"method", "GET"}, {"path", "/api/sites/"}})},
      {"query in path", map_of({{"method", "GET"}, {"path", "/api/sites?since=x"}})},
      {"blank around method", map_of({{"method", " GET"}, {"path", "/api/sites"}})},
      {"another route", map_of({{"method", "GET"}, {"path", "/settings"}})},
      {"POST of the name", map_of({{"method", "POST"}, {"path", "/api/name"}})},
      {"name with a trailing slash", map_of({{"method", "GET"}, {"path", "/api/name/"}})},
      {"method not text", map_of({{"method", 1}, {"path", "/api/sites"}})},
      {"path not text", map_of({{"method", "GET"}, {"path", Value::list({Value("/api/sites")})}})},
  };
  for (const auto& [name, data] : refused) {
    SCOPED_TRACE(name);
    Recorder recorder;
    expect_refusal(rns_request_handler(data, recorder.dispatcher()));
    // The answer alone would not show who refused. An empty list proves that the dispatcher was
    // never called for this row.
    EXPECT_TRUE(recorder.seen.empty());
  }
}

TEST(RequestGate, PassesTheAllowedRequestWithItsQuery) {
  // Three spellings of one request: with every member, without a method, and with `since` as bare
  // text. All must reach the dispatcher as the same GET with a single `since` value.
  const std::vector<std::pair<std::string, Value>> allowed{
      {"full record", map_of({{"method", "GET"}, {"path", "/api/sites"}, {"query", query_since("2024-01-01")},
                              {"body", Value::map()}, {"gateway_host", ""}})},
      {"no method means GET", map_of({{"path", "/api/sites"}, {"query", query_since("2024-01-01")}})},
      {"since as bare text", map_of({{"path", "/api/sites"}, {"query", map_of({{"since", "2024-01-01"}})}})},
  };
  for (const auto& [name, data] : allowed) {
    SCOPED_TRACE(name);
    Recorder recorder;
    const Value answer = rns_request_handler(data, recorder.dispatcher());
    ASSERT_EQ(recorder.seen.size(), 1u);
    const http::Request& r = recorder.seen[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/sites");
    EXPECT_EQ(r.query.all("since"), std::vector<std::string>{"2024-01-01"});
    // The full record sends an empty map as its body, and the other two send none; either way the
    // handler sees an empty body.
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.cookies.empty());
    EXPECT_EQ(r.gateway_host, "");
    EXPECT_EQ(status(answer), 200);
    EXPECT_EQ(text(answer, "content_type"), "application/json");
    EXPECT_EQ(text(answer, "body"), "{}");
    EXPECT_EQ(text(*answer.find("headers"), "X-Seen"), "yes");
  }
}

// An empty gateway_host is what tells the handlers that a request came over the mesh: a peer
// cannot pass for a browser by sending one.
TEST(RequestGate, PeerCannotSetTheGatewayHost) {
  Recorder recorder;
  rns_request_handler(map_of({{"path", "/api/sites"}, {"gateway_host", "localhost:8080"},
                              {"cookies", map_of({{"_csrf", "abc"}})}}),
                      recorder.dispatcher());
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].gateway_host, "");
  // Cookies do arrive as the peer sent them, so a cookie says nothing about where a request came
  // from; the gateway_host does.
  EXPECT_EQ(recorder.seen[0].cookies.at("_csrf"), "abc");
}

TEST(RequestGate, DispatcherFailureIsA500InPlainText) {
  ::testing::internal::CaptureStdout();
  // The return type has to be written out: a lambda that only throws would be deduced to return
  // void and would not convert to a dispatcher.
  const Value answer = rns_request_handler(map_of({{"path", "/api/sites"}}), [](const http::Request&) -> http::Response {
    throw std::runtime_error("database is locked");
  });
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status(answer), 500);
  EXPECT_EQ(text(answer, "content_type"), "text/plain; charset=utf-8");
  // The peer gets a fixed sentence, while the exception's own text goes to the console line
  // checked below.
  EXPECT_EQ(text(answer, "body"), "Internal error while answering the request.");
  EXPECT_EQ(console, "[Mesh] request failed: database is locked\n");
}

// In the program the gate hands its request to the dispatch pool: the handler runs on a pool
// worker, not on the stack's thread, and the stack's thread waits a bounded time.
TEST(RequestGate, RequestIsServedOnThePool) {
  // Shared with the handler, so that the worker's write has a valid target for as long as the pool
  // keeps the handler.
  auto handler_thread = std::make_shared<std::thread::id>();
  auto pool = std::make_shared<http::DispatchPool>([handler_thread](const http::Request& r) {
    *handler_thread = std::this_thread::get_id();
    http::Response response;
    response.body = r.path;
    return response;
  });
  const Value answer = rns_request_handler(map_of({{"path", "/api/sites"}}), through_pool(pool));
  EXPECT_EQ(status(answer), 200);
  EXPECT_EQ(text(answer, "body"), "/api/sites");
  // The test calls the gate directly, so its own thread stands in for the stack's thread here.
  EXPECT_NE(*handler_thread, std::this_thread::get_id());
}

TEST(RequestGate, SlowOrStoppedDispatchIsA503) {
  // Shared because the handler outlives the first answer: it is still held in pass() when the gate
  // gives up after 50 ms.
  auto gate = std::make_shared<testing::Gate>();
  auto pool = std::make_shared<http::DispatchPool>([gate](const http::Request&) {
    gate->pass();
    return http::Response{};
  });
  ::testing::internal::CaptureStdout();
  // The handler is held: the gate answers by itself once its wait runs out.
  const Value late = rns_request_handler(map_of({{"path", "/api/sites"}}), through_pool(pool, 50ms));
  // The handler had been entered, so this 503 comes from a running request that took too long and
  // not from one that was turned away.
  EXPECT_EQ(gate->arrived(), 1);
  EXPECT_EQ(status(late), 503);
  EXPECT_EQ(text(late, "body"), "Service unavailable: the node is busy or stopping. Try again later.");
  // Opened before the stop so that the held handler can return; a stop that waits for its worker
  // could not end otherwise.
  gate->open();
  pool->stop();
  // A stopped pool refuses at once.
  const Value refused = rns_request_handler(map_of({{"path", "/api/sites"}}), through_pool(pool, 20s));
  // The peer sees the same status as for the timeout; only the console lines tell the two causes
  // apart. The 20 s is a limit, not a delay.
  EXPECT_EQ(status(refused), 503);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console,
            "[Mesh] request not answered: no answer within 50 ms\n[Mesh] request not answered: the server is stopping\n");
}

// The real dispatcher behind the gate: the shared site list, refused while sharing is off.
class GateDispatch : public testing::HandlerTest {};

// No setting is written first, so this also pins the default: sharing is off until it is switched
// on. The gate lets the request through and the 403 comes from the dispatcher.
TEST_F(GateDispatch, SharingDisabledIs403Json) {
  const Value answer = rns_request_handler(map_of({{"method", "GET"}, {"path", "/api/sites"}}), web::dispatch_request);
  EXPECT_EQ(status(answer), 403);
  EXPECT_EQ(text(answer, "content_type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(text(answer, "body")), nlohmann::json({{"error", "sharing disabled"}}));
  EXPECT_EQ(text(*answer.find("headers"), "Access-Control-Allow-Origin"), "*");
}

// The name request answers the name and nothing of the list, under the same rule.
TEST_F(GateDispatch, TheNameRequestAnswersOnlyTheName) {
  store::set_setting("site_name", "fern");
  {
    auto conn = store::get_db();
    conn->exec("INSERT INTO pages (url, title, body, note) VALUES ('https://s.example/a', 'A', 'b', '')");
    // Another connection sees the row only once it is committed.
    conn->commit();
  }
  const Value request = map_of({{"method", "GET"}, {"path", "/api/name"}});
  const Value refused = rns_request_handler(request, web::dispatch_request);
  EXPECT_EQ(status(refused), 403);
  EXPECT_EQ(text(refused, "content_type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(text(refused, "body")), nlohmann::json({{"error", "sharing disabled"}}));

  // The same request is sent again with only this setting changed, so the setting alone decides
  // between the 403 and the name.
  store::set_setting("sharing_enabled", "1");
  const Value answer = rns_request_handler(request, web::dispatch_request);
  EXPECT_EQ(status(answer), 200);
  // Compared as a whole object, so an extra member, such as the stored page's entry, would fail
  // the test.
  EXPECT_EQ(nlohmann::json::parse(text(answer, "body")), nlohmann::json({{"name", "fern"}}));
  EXPECT_EQ(text(*answer.find("headers"), "Access-Control-Allow-Origin"), "*");
}

// A first sync over a slow link walks the full list in pages: together they hold what the full
// list holds, in its order, and only the last page has no cursor.
TEST_F(GateDispatch, ThePagesOfTheListWalkItWhole) {
  store::set_setting("sharing_enabled", "1");
  {
    auto conn = store::get_db();
    for (int i = 1; i <= 7; ++i)
      conn->run("INSERT INTO pages (url, title, body, note) VALUES (?, ?, 'b', '')",
                "https://s.example/" + std::to_string(i), "P" + std::to_string(i));
    conn->commit();
  }
  // Relies on the inserts above having taken ids 1 to 7. The tag keeps page 3 out of the answers,
  // which is why the total below is 6 and not 7.
  store::_set_page_tags(3, "private");
  const auto ask = [](const Value& query) {
    const Value answer =
        rns_request_handler(map_of({{"method", "GET"}, {"path", "/api/sites"}, {"query", query}}), web::dispatch_request);
    EXPECT_EQ(status(answer), 200);
    return nlohmann::json::parse(text(answer, "body"));
  };
  const auto full = ask(Value::map());
  nlohmann::json walked = nlohmann::json::array();
  std::optional<std::string> before;
  // Counts the pages that carried a cursor: the last page ends the loop before the increment, so
  // four pages leave 3. The bound of 10 stops the walk if the cursor never runs out. The private
  // row still takes a place in its page; six rows at two a page would need only three pages.
  int pages = 0;
  do {
    Value query = map_of({{"limit", Value::list({Value("2")})}});
    if (before) query.set("before", Value::list({Value(*before)}));
    const auto page = ask(query);
    EXPECT_FALSE(page.contains("all_urls"));
    // The total comes with the first page only, the one asked for without a cursor.
    if (before) EXPECT_FALSE(page.contains("total"));
    else EXPECT_EQ(page["total"], 6);
    for (const auto& site : page["sites"]) walked.push_back(site);
    before = page.contains("next") ? std::optional(page["next"].get<std::string>()) : std::nullopt;
  } while (before && ++pages < 10);
  EXPECT_EQ(pages, 3);  // 7 rows, 2 a page: the fourth page is the last
  // Array equality compares the order too, so a site repeated, skipped or moved between pages
  // fails here.
  EXPECT_EQ(walked, full["sites"]);
}

TEST_F(GateDispatch, SinceReachesTheSiteList) {
  store::set_setting("sharing_enabled", "1");
  store::set_setting("site_name", "fern");
  // Removals remembered since before the `since` below, so the answer can be a partial one;
  // the history reaches back SHARE_HISTORY_DAYS at most, so the times are recent ones.
  store::set_setting("share_history_from", "2000-01-01T00:00:00");
  std::string since;
  {
    auto conn = store::get_db();
    conn->exec("INSERT INTO pages (url, title, body, note, last_modified) VALUES "
               "('https://s.example/old', 'Old', 'b', '', strftime('%Y-%m-%dT%H:%M:%S', 'now', '-2 days')), "
               "('https://s.example/new', 'New', 'b', '', strftime('%Y-%m-%dT%H:%M:%S', 'now'))");
    conn->commit();
    // Taken from the same clock and in the same format as the rows' times. It falls between them:
    // one page changed two days ago, the other just now, so only the second is newer.
    since = conn->query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%S', 'now', '-1 day')").value();
  }
  const auto list = [](const Value& data) {
    const Value answer = rns_request_handler(data, web::dispatch_request);
    EXPECT_EQ(status(answer), 200);
    return nlohmann::json::parse(text(answer, "body"));
  };
  const auto full = list(map_of({{"method", "GET"}, {"path", "/api/sites"}}));
  EXPECT_EQ(full["name"], "fern");
  EXPECT_EQ(full["sites"].size(), 2u);
  EXPECT_TRUE(full.contains("all_urls"));
  const auto changes = list(map_of({{"method", "GET"}, {"path", "/api/sites"}, {"query", query_since(since)}}));
  ASSERT_EQ(changes["sites"].size(), 1u);
  EXPECT_EQ(changes["sites"][0]["url"], "https://s.example/new");
  // The full list carries all_urls and the partial one does not, so its absence shows that `since`
  // was honoured.
  EXPECT_FALSE(changes.contains("all_urls"));
}

// The mask keeps the set-user-id, set-group-id and sticky bits as well, so equality with 0600
// rules those out too.
std::filesystem::perms mode(const std::filesystem::path& p) {
  return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
}

TEST(NodeIdentity, CreatedOnceKeptAndSetTo0600) {
  testing::ScopedHome home;
  const rns::Identity first = load_or_create_identity();
  const auto file = identity_file();
  EXPECT_EQ(file, store::DATA_DIR() / "bracken_identity");
  EXPECT_EQ(mode(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Loosened on purpose: loading an existing file must bring the mode back to 0600 and still
  // return the same identity.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  const rns::Identity again = load_or_create_identity();
  EXPECT_EQ(again.hash(), first.hash());
  EXPECT_EQ(mode(file), std::filesystem::perms(0600));

  // With the file gone a different identity is made, so none is remembered elsewhere, in the
  // process or on disk.
  std::filesystem::remove(file);
  const rns::Identity fresh = load_or_create_identity();
  EXPECT_NE(fresh.hash(), first.hash());
  EXPECT_EQ(mode(file), std::filesystem::perms(0600));
}

TEST(NodeIdentity, UnloadableFileStopsAndIsKept) {
  testing::ScopedHome home;
  std::filesystem::create_directories(store::DATA_DIR());
  const auto file = identity_file();
  // The empty string matters most: an empty file counts as unloadable, not as absent, so it is not
  // replaced by a new identity.
  for (const std::string& garbage : {std::string("not an identity"), std::string(), std::string(65, 'x')}) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the load reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << garbage;
    try {
      load_or_create_identity();
      ADD_FAILURE() << "loaded " << garbage.size() << " bytes";
    } catch (const IdentityFileError& e) {
      EXPECT_THAT(std::string(e.what()), HasSubstr(file.string())) << e.what();
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream kept;
    // For the empty file this inserts nothing and sets the stream's fail bit, but str() still
    // gives the empty string that is compared.
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), garbage);
  }
}

}  // namespace
}  // namespace bracken::mesh
