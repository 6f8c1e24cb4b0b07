// Reading a JSON object with one array member handed over element by element: the elements and
// the rest must be exactly what a whole parse gives, whatever the elements hold.
#include "library/json_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bracken::library {
namespace {

using json = nlohmann::ordered_json;

struct Read {
  json rest;
  std::vector<json> elements;
};

Read read(const std::string& text) {
  Read r;
  r.rest = read_json_streaming(text, "sites", [&](json&& element) { r.elements.push_back(std::move(element)); });
  return r;
}

TEST(JsonStream, ElementsAndRestEqualAWholeParse) {
  const std::vector<std::string> documents = {
      R"({"name":"friend","sites":[{"url":"https://a.example/","tags":["x","y"],"n":{"deep":[1,[2,{"k":null}]]}},)"
      R"(3,"text",true,null,-4.5,[],{}],"all_urls":["https://a.example/"],"total":1})",
      R"({"sites":[]})",
      R"({"before":{"sites":[1,2]},"sites":[{"sites":[9]}],"after":[{"sites":[7]}]})",  // only the top-level member
      R"({"sites":[{"a":1,"a":2}],"x":1,"x":2})",  // repeated keys: the last one, as a whole parse keeps
      R"({})",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    json whole = json::parse(text);
    const Read r = read(text);
    std::vector<json> expected;
    if (whole.contains("sites")) {
      for (const auto& e : whole["sites"]) expected.push_back(e);
      whole["sites"] = json::array();
    }
    EXPECT_EQ(r.elements, expected);
    EXPECT_EQ(r.rest, whole);
    EXPECT_EQ(r.rest.dump(), whole.dump());  // member order too
  }
}

TEST(JsonStream, AMemberThatIsNotAnArrayIsKeptForTheCallerToRefuse) {
  const Read r = read(R"({"sites":{"url":"https://a.example/"}})");
  EXPECT_TRUE(r.elements.empty());
  EXPECT_TRUE(r.rest["sites"].is_object());
}

TEST(JsonStream, TextThatIsNotAnObjectIsRefused) {
  for (const char* text : {"", "[1,2]", "\"sites\"", R"({"sites":[1,2)", R"({"sites":[1,2]} trailing)", "{'a':1}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read(text), JsonStreamError);
  }
}

TEST(JsonStream, AnExceptionFromTheCallerEndsTheReading) {
  int seen = 0;
  EXPECT_THROW(read_json_streaming(R"({"sites":[1,2,3,4]})", "sites",
                                   [&](json&&) {
                                     if (++seen == 2) throw std::length_error("enough");
                                   }),
               std::length_error);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace bracken::library
