/*
 * Checks the way from configuration text to interface objects: parse_config_text builds a tree of
 * ConfigSection, Config::parse adds typed settings and their checks, and create_interfaces turns
 * enabled sections into interfaces without starting them. Results are compared with the reference
 * vectors and with small handwritten texts. The directory test changes environment variables,
 * which belong to the whole process, so it saves their values first and puts them back at its end.
 */
#include "interfaces/auto.hpp"
#include "rns/config.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace rns;
using rns::testing::core_vectors;

namespace {

// Turns a section into the shape the vectors use: text stays a string, a list becomes an array and
// each subsection a nested object under its name. Nothing is converted to a number or boolean, so
// the comparison shows the values as parsed.
nlohmann::json to_json(const ConfigSection& s) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : s.values) {
    if (auto* text = std::get_if<std::string>(&v)) out[k] = *text;
    else out[k] = std::get<std::vector<std::string>>(v);
  }
  for (const auto& sub : s.sections) out[sub.name] = to_json(sub);
  return out;
}

}  // namespace

TEST(Config, ReferenceParse) {
  const auto& v = core_vectors()["config_parse"];
  Config config = Config::parse(v["text"].get<std::string>());
  EXPECT_EQ(to_json(config.root()), v["parsed"]);
  for (const auto& [path, expected] : v["as_bool"].items()) {
    const ConfigSection* s = &config.root();
    std::string rest = path;
    // Each part before a dot is a section to enter, and what remains after the last dot is the
    // key: "a.b.key" enters a, then b, and leaves "key" in rest.
    while (true) {
      auto dot = rest.find('.');
      if (dot == std::string::npos) break;
      std::string head = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
      // Section names may themselves contain no dots, so take sections while they exist.
      s = s->section(head);
      ASSERT_NE(s, nullptr) << path;
    }
    // The default is the opposite of the expected value, so a key that is not found fails the
    // check instead of passing by luck.
    EXPECT_EQ(s->get_bool(rest, !expected.get<bool>()), expected.get<bool>()) << path;
  }
  EXPECT_FALSE(config.reticulum().enable_transport);
  EXPECT_EQ(config.reticulum().loglevel, 4);
  ASSERT_EQ(config.interfaces().size(), 2u);
  EXPECT_EQ(config.interfaces()[1].name, "Remote Node");
  EXPECT_TRUE(config.interfaces()[1].enabled);
}

TEST(Config, SyntaxDetails) {
  ConfigSection root = parse_config_text(
      "top = 1\n"
      "[a]\n"
      "  x = 'single # kept'   # comment\n"
      "  one = alone,\n"
      "  empty =\n"
      "  base = /srv\n"
      "  path = %(base)s/data\n"
      "  long = \"\"\"line one\n"
      "line two\"\"\"\n"
      "  [[b c]]\n"
      "    [[[deep]]]\n"
      "      inherited = %(base)s/deep\n"
      "  [[\"quoted\"]]\n"
      "    flag = OFF\n");
  // A reference into root, so root has to stay alive while it is used.
  const ConfigSection& a = *root.section("a");
  EXPECT_EQ(root.get_int("top", 0), 1);
  EXPECT_EQ(a.get_string("x"), "single # kept");
  // The trailing comma alone makes "alone," a list of one element.
  EXPECT_EQ(a.get_list("one"), std::vector<std::string>{"alone"});
  // A key with nothing after the equals sign is present with an empty value, so the fallback is
  // not used.
  EXPECT_EQ(a.get_string("empty", "fallback"), "");
  EXPECT_EQ(a.get_string("path"), "/srv/data");
  EXPECT_EQ(a.get_string("long"), "line one\nline two");
  // base is defined two levels up, in [a], so interpolation has to search the enclosing sections
  // as well as its own.
  EXPECT_EQ(a.section("b c")->section("deep")->get_string("inherited"), "/srv/deep");
  // Section names lose their quotes, and boolean words are accepted in capitals. The default of
  // true shows that OFF was really read.
  EXPECT_FALSE(a.section("quoted")->get_bool("flag", true));
}

TEST(Config, Errors) {
  // Most of these are faults in the text itself; the last two parse as text but hold settings that
  // Config::parse refuses. "too deep" jumps from one bracket to three, leaving out the level
  // between.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"duplicate key", "[a]\nx = 1\nx = 2\n"},
      {"duplicate section", "[a]\n[a]\n"},
      {"bracket mismatch", "[a]\n[[b]\n"},
      {"too deep", "[a]\n[[[c]]]\n"},
      {"no equals", "[a]\njust words\n"},
      {"unterminated quote", "[a]\nx = \"open\n"},
      {"missing interpolation", "[a]\nx = %(nothing)s\n"},
      {"transport is not for a leaf", "[reticulum]\nenable_transport = yes\n"},
      {"bad boolean", "[reticulum]\nshare_instance = maybe\n"},
  };
  for (const auto& [what, text] : cases) EXPECT_THROW(Config::parse(text), ConfigError) << what;
  ConfigSection root = parse_config_text("[a]\nn = 3.2\nl = a, b\n");
  // 3.2 is refused as an integer, not cut to 3, although the same text reads well as a float. A
  // list is likewise refused where a single string is asked for.
  EXPECT_THROW(root.section("a")->get_int("n", 0), ConfigError);
  EXPECT_DOUBLE_EQ(root.section("a")->get_float("n", 0), 3.2);
  EXPECT_THROW(root.section("a")->get_string("l"), ConfigError);
}

TEST(Config, CreatesTheInterfacesItNames) {
  Config config = Config::parse(
      "[interfaces]\n"
      "  [[Local Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    port = 4242\n"
      "    mode = gateway\n"
      "  [[Local Client]]\n    type = TCPClientInterface\n    interface_enabled = True\n    target_host = 127.0.0.1\n"
      "    target_port = 4242\n    kiss_framing = yes\n    interface_mode = ap\n"
      "  [[UDP]]\n    type = UDPInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    port = 4243\n    bitrate = 1000\n"
      "  [[Auto]]\n    type = AutoInterface\n    enabled = yes\n    devices = none-such0\n    group_id = bracken\n"
      "  [[Radio]]\n    type = RNodeInterface\n    enabled = yes\n    port = /dev/ttyUSB0\n"
      "  [[Off]]\n    type = UDPInterface\n    enabled = no\n"
      "  [[Bad Port]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = x\n    target_port = 99999\n"
      "  [[Bad Mode]]\n    type = UDPInterface\n    enabled = yes\n    interface_mode = gateway\n");
  // One unusable section does not stop the others: of the eight, four become interfaces and four
  // are listed as skipped, both in file order. The mode can be given as mode or interface_mode,
  // and enabled as interface_enabled.
  CreatedInterfaces created = create_interfaces(config);
  ASSERT_EQ(created.interfaces.size(), 4u);
  EXPECT_EQ(created.interfaces[0]->type(), "TCPServerInterface");
  EXPECT_EQ(created.interfaces[0]->mode(), InterfaceMode::Gateway);
  EXPECT_EQ(created.interfaces[1]->type(), "TCPClientInterface");
  EXPECT_EQ(created.interfaces[1]->mode(), InterfaceMode::AccessPoint);
  EXPECT_EQ(created.interfaces[1]->hw_mtu(), 8192u);
  EXPECT_EQ(created.interfaces[2]->bitrate(), 1000u);
  EXPECT_EQ(created.interfaces[2]->hw_mtu(), 1064u);
  // Created although its device none-such0 need not exist, since devices matter only once the
  // interface is started.
  EXPECT_EQ(created.interfaces[3]->name(), "Auto");
  EXPECT_EQ(created.interfaces[3]->hw_mtu(), 1196u);
  ASSERT_EQ(created.skipped.size(), 4u);
  EXPECT_NE(created.skipped[0].find("Radio"), std::string::npos);
  EXPECT_NE(created.skipped[1].find("Off: not enabled"), std::string::npos);
  // 99999 is above 65535, the highest port number.
  EXPECT_NE(created.skipped[2].find("Bad Port"), std::string::npos);
  EXPECT_NE(created.skipped[3].find("Bad Mode"), std::string::npos);
  for (auto& i : created.interfaces) EXPECT_FALSE(i->online());  // created, not started
}

TEST(Config, DirectoryRuleAndDefaultFile) {
  namespace fs = std::filesystem;
  const fs::path tmp = fs::temp_directory_path() / ("rns-config-test-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  const char* old_env = std::getenv("RNS_CONFIG_DIR");
  // Copied because the text getenv points to may change with the setenv calls below. Afterwards
  // old_env only tells whether the variable was set.
  const std::string saved_env = old_env ? old_env : "";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", tmp.c_str(), 1);
  ::unsetenv("RNS_CONFIG_DIR");
  // A configuration under /etc on the machine running the test would affect the result, so the
  // home directory rules are checked only where there is none.
  if (!fs::exists("/etc/reticulum/config")) {
    EXPECT_EQ(resolve_config_dir(), tmp / ".reticulum");
    fs::create_directories(tmp / ".config" / "reticulum");
    // An empty file is enough for this directory to be chosen over .reticulum.
    std::ofstream(tmp / ".config" / "reticulum" / "config") << "";
    EXPECT_EQ(resolve_config_dir(), tmp / ".config" / "reticulum");
  }
  ::setenv("RNS_CONFIG_DIR", (tmp / "env").c_str(), 1);
  EXPECT_EQ(resolve_config_dir(), tmp / "env");
  // A directory passed in wins even while RNS_CONFIG_DIR is set.
  EXPECT_EQ(resolve_config_dir(tmp / "given"), tmp / "given");

  // A missing file is written with the defaults (parsed here, never brought up).
  Config config = ensure_config(tmp / "given");
  const StorageLayout layout = storage_layout(tmp / "given");
  EXPECT_TRUE(fs::exists(layout.config_file));
  EXPECT_TRUE(fs::is_directory(layout.ratchets));
  EXPECT_EQ(layout.transport_identity, tmp / "given" / "storage" / "transport_identity");
  EXPECT_TRUE(config.reticulum().share_instance);
  ASSERT_EQ(config.interfaces().size(), 1u);
  EXPECT_EQ(config.interfaces()[0].name, "Default Interface");
  EXPECT_EQ(config.interfaces()[0].type, "AutoInterface");
  EXPECT_TRUE(config.interfaces()[0].enabled);
  // An existing file is left as it is.
  { std::ofstream(layout.config_file) << "[interfaces]\n"; }
  EXPECT_TRUE(ensure_config(tmp / "given").interfaces().empty());

  if (old_env) ::setenv("RNS_CONFIG_DIR", saved_env.c_str(), 1);
  else ::unsetenv("RNS_CONFIG_DIR");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  fs::remove_all(tmp);
}

TEST(Config, AutoInterfaceAddressesMatchTheReference) {
  for (const auto& v : core_vectors()["autointerface"]) {
    // The multicast address has to follow from the group id, scope and address type alone, since
    // peers that compute different ones would not meet.
    EXPECT_EQ(auto_multicast_address(v["group_id"], v["discovery_scope"], v["multicast_address_type"]),
              v["multicast_discovery_address"]);
    EXPECT_EQ(to_hex(auto_discovery_token(v["group_id"], v["example_link_local_address"])), v["discovery_token"]);
    AutoSettings defaults;
    EXPECT_EQ(defaults.discovery_port, v["discovery_port"].get<int>());
    // Unicast discovery has no setting of its own here: it is expected on the port after
    // discovery_port.
    EXPECT_EQ(defaults.discovery_port + 1, v["unicast_discovery_port"].get<int>());
    EXPECT_EQ(defaults.data_port, v["data_port"].get<int>());
  }
  // An unknown scope name throws; it does not fall back to a default scope.
  EXPECT_THROW(auto_multicast_address("x", "planet"), std::invalid_argument);
}
