/*
 * Feeds parse_command_line made-up argument lists and checks which side of the returned variant
 * comes back: filled Options, or an int exit status for help and for bad input. The helper adds
 * the program name and collects both output streams in strings, so the tests can check the texts
 * without capturing the process's own stdout and stderr.
 */
#include "app/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/ports.hpp"

namespace bracken::app {
namespace {

using ::testing::HasSubstr;

std::variant<Options, int> parse(std::vector<const char*> args, std::string* err_text = nullptr,
                                 std::string* out_text = nullptr) {
  // Stands in for argv[0]. It goes in before args.size() is read, so {"-p", "9000"} is passed with
  // a count of 3.
  args.insert(args.begin(), "bracken");
  std::ostringstream out, err;
  auto result = parse_command_line(static_cast<int>(args.size()), args.data(), out, err);
  if (err_text) *err_text = err.str();
  if (out_text) *out_text = out.str();
  return result;
}

TEST(CommandLine, ParsesEveryOptionInLongAndShortForm) {
  auto o = std::get<Options>(parse({}));
  EXPECT_FALSE(o.version);
  // Zero is also what an explicit "--port 0" yields below, so Options.port alone cannot tell the
  // two apart.
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.bind, "127.0.0.1");

  o = std::get<Options>(parse({"-p", "9000", "-b", "::", "-v"}));
  EXPECT_TRUE(o.version);
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.bind, "::");

  o = std::get<Options>(parse({"--port", "0", "--bind", "0.0.0.0", "--version"}));
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.bind, "0.0.0.0");
}

TEST(CommandLine, BadInputExitsWithStatusTwoAndUsage) {
  for (std::vector<const char*> bad : std::vector<std::vector<const char*>>{
           {"--port", "abc"}, {"--port"}, {"--port", "70000"}, {"--port", "-1"}, {"--bogus"}, {"extra"}}) {
    std::string err;
    auto result = parse(bad, &err);
    // Must be an ASSERT: std::get<int> on a variant holding Options would throw.
    ASSERT_TRUE(std::holds_alternative<int>(result)) << bad[0];
    EXPECT_EQ(std::get<int>(result), 2);
    EXPECT_TRUE(err.starts_with("usage: bracken [-h] [-v] [-p PORT] [-b BIND]\nbracken: error: ")) << err;
  }
}

TEST(CommandLine, HelpListsTheOptionsAndExitsZero) {
  std::string out;
  auto result = parse({"--help"}, nullptr, &out);
  ASSERT_TRUE(std::holds_alternative<int>(result));
  EXPECT_EQ(std::get<int>(result), 0);
  for (const char* text : {"Personal decentralized search engine", "Show version", "HTTP gateway port (default: 8080)",
                           "Address to bind the HTTP gateway to (default: 127.0.0.1). Use 0.0.0.0 to expose to the "
                           "LAN; note that the web UI has no authentication."})
    EXPECT_THAT(out, HasSubstr(text)) << text;
}

}  // namespace
}  // namespace bracken::app
