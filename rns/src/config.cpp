/*
 * Turns INI-style text into a tree of named sections, and that tree into typed settings and
 * interface objects. Text goes from load to parse, where parse_config_text builds the tree and
 * resolves references between values before the known sections are read through the typed getters.
 * Interface entries keep pointers into the tree owned by their Config, so that Config has to
 * outlive them. Type-specific interface settings are checked later, in create_interfaces, where a
 * bad entry is skipped with a reason instead of failing the whole configuration. The path
 * functions choose the directory and lay it out, and ensure_config joins both halves on startup.
 */
#include "rns/config.hpp"

#include "atomic_file.hpp"

#include "interfaces/auto.hpp"
#include "interfaces/rnode.hpp"
#include "interfaces/tcp_client.hpp"
#include "interfaces/tcp_server.hpp"
#include "interfaces/udp.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rns {

namespace fs = std::filesystem;

namespace {

// Maps A to Z by arithmetic rather than through the C locale, so the result is the same on each
// system; bytes outside that range pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Treats '\r' as a blank, so files with CRLF line ends parse like those with plain newlines. The
// result is a view into the caller's text and is valid just as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes the line number counted from 1. Being noreturn, it lets callers use it as a guard and go
// on without a return path.
[[noreturn]] void fail(std::size_t line, const std::string& what) {
  throw ConfigError("configuration line " + std::to_string(line) + ": " + what);
}

// Strips quotes from a name ("section names may be quoted", keys too).
std::string unquote_name(std::string_view s) {
  // Blanks outside the quotes go, blanks inside stay: ' " a " ' becomes ' a '. A single quote
  // character on its own is kept as part of the name, since a pair needs two characters.
  s = trim(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Rest of a line after a value: only blanks or a comment may follow.
void expect_end(std::string_view rest, std::size_t line) {
  // Accepts "# note" after a value but refuses "x", as in the line: key = "a" x.
  rest = trim(rest);
  if (!rest.empty() && rest.front() != '#') fail(line, "unexpected text after value: " + std::string(rest));
}

// One list element or a whole single-line value: quoted (kept as is inside) or bare (trimmed).
// Returns the element and advances `s` past it.
std::string take_item(std::string_view& s, std::size_t line, bool& quoted) {
  // On return `s` starts at the delimiter, not after it, so the caller can tell a comma from a
  // comment or the end of the line.
  s = trim(s);
  quoted = false;
  if (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
    char q = s.front();
    // There are no escapes: the next quote of the same kind ends the item, while the other kind,
    // commas and '#' are ordinary characters inside it.
    auto end = s.find(q, 1);
    if (end == std::string_view::npos) fail(line, "unterminated quote");
    std::string item(s.substr(1, end - 1));
    s.remove_prefix(end + 1);
    quoted = true;
    return item;
  }
  // A bare item ends at a comma or at '#', so a value that contains either has to be quoted.
  auto end = s.find_first_of(",#");
  std::string item(trim(s.substr(0, end)));
  // substr accepts npos as "to the end", but remove_prefix does not, hence the explicit size when
  // no delimiter was found.
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return item;
}

// A comma is what makes a list. "a" gives the string a, "a, b" gives a list of two, "a," gives a
// list of one, and an empty value gives an empty string.
ConfigValue parse_value(std::string_view raw, std::size_t line) {
  std::string_view s = trim(raw);
  std::vector<std::string> items;
  bool is_list = false;
  while (true) {
    bool quoted = false;
    std::string item = take_item(s, line, quoted);
    s = trim(s);
    if (!s.empty() && s.front() == ',') {
      is_list = true;
      items.push_back(std::move(item));
      s.remove_prefix(1);
      std::string_view rest = trim(s);
      // Without this stop a trailing comma would add an empty last element on the next round. An
      // empty place in the middle is kept: "a,,b" has three elements.
      if (rest.empty() || rest.front() == '#') break;  // trailing comma
      continue;
    }
    // With no comma next, the value must end here. A lone item is returned as a string; in a list
    // it is the last element.
    expect_end(s, line);
    if (!is_list) return item;
    items.push_back(std::move(item));
    break;
  }
  return items;
}

// Replaces %(name)s with values found in the section or its parents.
std::string interpolate(const std::string& value, const std::vector<const ConfigSection*>& scope, int depth) {
  // Plain text returns before the depth test, so the limit concerns only values that still hold a
  // reference.
  if (value.find("%(") == std::string::npos) return value;
  // This also ends circular references: with a = %(b)s and b = %(a)s the calls alternate until
  // depth 11 and then throw.
  if (depth > 10) throw ConfigError("interpolation nested too deeply in \"" + value + "\"");
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto start = value.find("%(", pos);
    if (start == std::string::npos) break;
    auto end = value.find(")s", start);
    // An opening without a closing ")s" is not an error; the rest of the text is copied as it
    // stands.
    if (end == std::string::npos) break;
    out.append(value, pos, start - pos);
    std::string name = value.substr(start + 2, end - start - 2);
    const ConfigValue* found = nullptr;
    // Searches from the innermost section outwards, so a key in a subsection hides the same key in
    // its parents.
    for (auto it = scope.rbegin(); it != scope.rend() && !found; ++it) found = (*it)->find(name);
    if (!found || !std::holds_alternative<std::string>(*found)) throw ConfigError("missing option \"" + name + "\" in interpolation");
    // The found text is resolved against the scope of the section being processed, not of the
    // section where it was found. With root values base = x and path = %(base)s/p, a subsection
    // that sets base = y and uses %(path)s gets y/p.
    out += interpolate(std::get<std::string>(*found), scope, depth + 1);
    pos = end + 2;
  }
  out.append(value, pos);
  return out;
}

// Works on a copy of the values and stores it after the subsections are done. Lookups, from this
// section or from below, therefore read the raw text, and text that has been resolved once is not
// scanned again. The scope is a stack, pushed on entry and popped on exit.
void interpolate_all(ConfigSection& section, std::vector<const ConfigSection*>& scope) {
  scope.push_back(&section);
  std::vector<std::pair<std::string, ConfigValue>> resolved = section.values;
  for (auto& [key, value] : resolved) {
    if (auto* text = std::get_if<std::string>(&value)) {
      *text = interpolate(*text, scope, 0);
    } else {
      for (auto& item : std::get<std::vector<std::string>>(value)) item = interpolate(item, scope, 0);
    }
  }
  for (auto& sub : section.sections) interpolate_all(sub, scope);
  section.values = std::move(resolved);
  scope.pop_back();
}

// Compares without regard to case and refuses other words instead of guessing; the message quotes
// the text as the user wrote it.
bool parse_bool(const std::string& text, std::string_view key) {
  std::string v = lower(text);
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  throw ConfigError("\"" + std::string(key) + "\" is not a boolean: " + text);
}

}  // namespace

// Returns a pointer into the section's own storage, which stays good until its values change. The
// match is exact, including case. The parser refuses duplicate keys, so in a parsed section the
// first match is the sole one.
const ConfigValue* ConfigSection::find(std::string_view key) const {
  for (const auto& [k, v] : values) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Looks at direct children, not deeper levels, and returns null when none has that name.
const ConfigSection* ConfigSection::section(std::string_view wanted) const {
  for (const auto& s : sections) {
    if (s.name == wanted) return &s;
  }
  return nullptr;
}

// The fallback stands in for an absent key. A key written with nothing after the '=' is present
// and yields an empty string.
std::string ConfigSection::get_string(std::string_view key, std::string fallback) const {
  const ConfigValue* v = find(key);
  if (!v) return fallback;
  if (auto* text = std::get_if<std::string>(v)) return *text;
  throw ConfigError("\"" + std::string(key) + "\" in [" + name + "] is a list, not a single value");
}

// Lets a single value stand for a list of one, so "devices = eth0" works without a trailing comma.
// An absent key and an empty value both give an empty list.
std::vector<std::string> ConfigSection::get_list(std::string_view key) const {
  const ConfigValue* v = find(key);
  if (!v) return {};
  if (auto* list = std::get_if<std::vector<std::string>>(v)) return *list;
  const auto& text = std::get<std::string>(*v);
  if (text.empty()) return {};
  return {text};
}

bool ConfigSection::get_bool(std::string_view key, bool fallback) const {
  if (!has(key)) return fallback;
  return parse_bool(get_string(key), key);
}

// The whole trimmed text has to be a decimal number that fits a long long; an absent key gives the
// fallback without any parsing.
long long ConfigSection::get_int(std::string_view key, long long fallback) const {
  if (!has(key)) return fallback;
  std::string text(trim(get_string(key)));
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    // stoll throws both for text without a number and for overflow. Zero then differs from the
    // text's length, so the check below reports either case.
    used = 0;
  }
  // For "10x" stoll reads 2 of 3 characters, which is refused here. Empty text needs its own test,
  // because its length equals the zero left by the failed conversion.
  if (text.empty() || used != text.size()) throw ConfigError("\"" + std::string(key) + "\" is not an integer: " + text);
  return value;
}

// Follows the same whole-text rule as get_int, but takes fractions and exponents too: "1e3" gives
// 1000.
double ConfigSection::get_float(std::string_view key, double fallback) const {
  if (!has(key)) return fallback;
  std::string text(trim(get_string(key)));
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size()) throw ConfigError("\"" + std::string(key) + "\" is not a number: " + text);
  return value;
}

// Goes through the lines once, keeping the chain of open sections on a stack, and resolves
// references when the tree is complete, so a value may refer to a key that appears further down.
ConfigSection parse_config_text(std::string_view text) {
  ConfigSection root;
  std::vector<ConfigSection*> stack{&root};  // stack[d] is the open section at depth d
  std::vector<std::string_view> lines;
  // The "<=" yields one last empty line after a final newline, and one line for empty text. Empty
  // lines are skipped later, so this changes no result.
  for (std::size_t pos = 0; pos <= text.size();) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t line_no = i + 1;
    std::string_view line = trim(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      std::size_t depth = 0;
      while (depth < line.size() && line[depth] == '[') ++depth;
      auto close = line.find(']', depth);
      if (close == std::string_view::npos) fail(line_no, "section header without ']'");
      std::size_t closing = 0;
      while (close + closing < line.size() && line[close + closing] == ']') ++closing;
      // The count of brackets is the depth: [a] is a child of the root, [[b]] a child of the
      // latest [a]. Both sides must agree, so "[[b]" fails.
      if (closing != depth) fail(line_no, "section brackets do not match");
      expect_end(line.substr(close + closing), line_no);
      // A header may go at most one level below the open section. With just the root open the
      // stack has size 1, so [[b]] before any [a] is refused (2 > 1).
      if (depth > stack.size()) fail(line_no, "section nested too deeply");
      std::string name = unquote_name(line.substr(depth, close - depth));
      if (name.empty()) fail(line_no, "empty section name");
      // Closes the sections at this depth and below before the new one is added. Adding a sibling
      // can move the parent's vector, and pointers to older siblings would then dangle; at this
      // point they are already off the stack. With root, a and b open, a header [c] cuts the stack
      // to the root.
      stack.resize(depth);
      ConfigSection& parent = *stack.back();
      // Keys and subsections of one section share their names, so neither kind may reuse a name of
      // the other; the key branch below makes the matching test.
      if (parent.section(name) || parent.find(name)) fail(line_no, "duplicate section \"" + name + "\"");
      parent.sections.push_back(ConfigSection{name, {}, {}});
      stack.push_back(&parent.sections.back());
      continue;
    }
    // The first '=' splits the line, so the value itself may contain more of them: "k = a=b" has
    // the value a=b.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) fail(line_no, "expected key = value");
    std::string key = unquote_name(line.substr(0, eq));
    if (key.empty()) fail(line_no, "empty key");
    std::string_view raw = trim(line.substr(eq + 1));
    ConfigValue value;
    // This test comes before parse_value, which would take the first two quotes for an empty
    // quoted item.
    if (raw.starts_with("\"\"\"") || raw.starts_with("'''")) {
      const std::string_view quote = raw.substr(0, 3);
      std::string collected;
      std::string_view rest = raw.substr(3);
      while (true) {
        auto end = rest.find(quote);
        if (end != std::string_view::npos) {
          collected.append(rest.substr(0, end));
          expect_end(rest.substr(end + 3), line_no);
          break;
        }
        collected.append(rest);
        // Moves the outer loop's index as well, so lines taken into the value are not parsed again
        // as keys or headers. Errors still name the line where the value began.
        if (++i >= lines.size()) fail(line_no, "unterminated triple-quoted value");
        collected.push_back('\n');
        // Continuation lines are taken untrimmed and unparsed, so indentation and '#' belong to
        // the value. The text may end on the opening line or on a later one.
        rest = lines[i];
      }
      value = collected;
    } else {
      value = parse_value(raw, line_no);
    }
    ConfigSection& current = *stack.back();
    if (current.find(key) || current.section(key)) fail(line_no, "duplicate key \"" + key + "\"");
    current.values.emplace_back(std::move(key), std::move(value));
  }
  std::vector<const ConfigSection*> scope;
  interpolate_all(root, scope);
  return root;
}

Config Config::parse(std::string_view text) {
  Config config;
  // The tree lives on the heap, so its address, and with it the section pointers stored below,
  // stays the same when the Config is moved.
  config.root_ = std::make_unique<ConfigSection>(parse_config_text(text));
  const ConfigSection& root = *config.root_;
  ReticulumSettings& r = config.reticulum_;
  // Without this section the settings keep the initial values of their type. The fallbacks given
  // here apply when the section exists but lacks a key.
  if (const ConfigSection* s = root.section("reticulum")) {
    r.enable_transport = s->get_bool("enable_transport", false);
    r.share_instance = s->get_bool("share_instance", true);
    r.instance_name = s->get_string("instance_name", "default");
    r.use_implicit_proof = s->get_bool("use_implicit_proof", true);
    r.link_mtu_discovery = s->get_bool("link_mtu_discovery", true);
    r.panic_on_interface_error = s->get_bool("panic_on_interface_error", false);
  }
  if (r.enable_transport) throw ConfigError("enable_transport = Yes is not supported: this node does not route for others");
  if (const ConfigSection* s = root.section("logging")) {
    // Out-of-range levels are pulled to the nearest bound, so 12 becomes 8 and -3 becomes 0; text
    // that is not an integer still throws.
    r.loglevel = static_cast<int>(std::clamp<long long>(s->get_int("loglevel", 4), 0, 8));
    r.logtimestamps = s->get_bool("logtimestamps", true);
  }
  if (const ConfigSection* s = root.section("interfaces")) {
    for (const ConfigSection& sub : s->sections) {
      InterfaceEntry entry;
      entry.name = sub.name;
      entry.type = sub.get_string("type");
      entry.section = &sub;
      // A value that is not a boolean leaves the interface off; create_interfaces reports it.
      try {
        // Either key can turn the interface on. The second is read only if the first is absent or
        // false.
        entry.enabled = sub.get_bool("enabled", false) || sub.get_bool("interface_enabled", false);
      } catch (const ConfigError&) {
        entry.enabled = false;
      }
      config.interfaces_.push_back(std::move(entry));
    }
  }
  return config;
}

// Reads in binary mode, so line ends reach the parser unchanged, where trim deals with '\r'.
Config Config::load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ConfigError("cannot read configuration file " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

// Only composes paths; nothing is created or checked on disk.
StorageLayout storage_layout(const fs::path& dir) {
  StorageLayout l;
  l.config_dir = dir;
  l.config_file = dir / "config";
  l.storage = dir / "storage";
  l.transport_identity = l.storage / "transport_identity";
  l.known_destinations = l.storage / "known_destinations";
  l.ratchets = l.storage / "ratchets";
  l.cache = l.storage / "cache";
  l.announce_cache = l.cache / "announces";
  l.resources = l.storage / "resources";
  l.identities = l.storage / "identities";
  l.interfaces = dir / "interfaces";
  l.logfile = dir / "logfile";
  return l;
}

// An explicit directory wins, then the environment variable, then the first known place that
// already holds a file named config. The last candidate is returned unchecked, for ensure_config
// to fill.
fs::path resolve_config_dir(const std::optional<fs::path>& given) {
  if (given && !given->empty()) return *given;
  if (const char* env = std::getenv("RNS_CONFIG_DIR"); env && *env) return fs::path(env);
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env && *home_env ? fs::path(home_env) : fs::path(".");
  // The error_code form of exists reports a place that cannot be examined as absent instead of
  // throwing, so the search goes on to the next one.
  std::error_code ec;
  if (fs::exists("/etc/reticulum/config", ec)) return "/etc/reticulum";
  if (fs::exists(home / ".config" / "reticulum" / "config", ec)) return home / ".config" / "reticulum";
  return home / ".reticulum";
}

// On a first run this text is written out and then read back through the parser, so edits must
// keep it valid for Config::parse.
std::string default_config_text() {
  return "# This is the default Reticulum config file.\n"
         "# You should probably edit it to include any additional,\n"
         "# interfaces and settings you might need.\n"
         "\n"
         "[reticulum]\n"
         "  enable_transport = False\n"
         "  share_instance = Yes\n"
         "  instance_name = default\n"
         "\n"
         "[logging]\n"
         "  loglevel = 4\n"
         "\n"
         "[interfaces]\n"
         "  # Finds other nodes on the local network segments.\n"
         "  [[Default Interface]]\n"
         "    type = AutoInterface\n"
         "    enabled = Yes\n";
}

// Can be run on each start: existing directories are left as they are, and an existing
// configuration file is not overwritten. Creating the announce directory also creates the cache
// directory above it.
Config ensure_config(const fs::path& dir) {
  const StorageLayout layout = storage_layout(dir);
  fs::create_directories(layout.storage);
  fs::create_directories(layout.ratchets);
  fs::create_directories(layout.announce_cache);
  fs::create_directories(layout.resources);
  fs::create_directories(layout.identities);
  if (!fs::exists(layout.config_file)) {
    const std::string text = default_config_text();
    try {
      detail::write_file_atomically(layout.config_file,
                                    ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
    } catch (const std::runtime_error& e) {
      throw ConfigError("cannot write configuration file " + layout.config_file.string() + ": " + e.what());
    }
  }
  return Config::load(layout.config_file);
}

namespace {

// The range is checked before narrowing, since 65536 would otherwise wrap to 0. Zero itself is
// accepted.
std::uint16_t port_value(const ConfigSection& s, std::string_view key, long long fallback) {
  long long v = s.get_int(key, fallback);
  if (v < 0 || v > 65535) throw ConfigError("\"" + std::string(key) + "\" is not a port: " + std::to_string(v));
  return static_cast<std::uint16_t>(v);
}

// Interface access code keys; the size is given in bits, at least 8, and kept in bytes.
void access_code_settings(const ConfigSection& s, InterfaceSettings& c) {
  // The inner call supplies the fallback, so the first spelling wins when both are present. It is
  // evaluated first, however, so a list under the second spelling throws even then.
  c.network_name = s.get_string("network_name", s.get_string("networkname"));
  c.passphrase = s.get_string("passphrase", s.get_string("pass_phrase"));
  if (s.has("ifac_size")) {
    const long long bits = s.get_int("ifac_size", 0);
    if (bits < 8 || bits > 512) throw ConfigError("\"ifac_size\" must be 8 to 512 bits: " + std::to_string(bits));
    // 128 bits give 16 bytes; a size that is not a multiple of 8 is rounded down, so 12 bits give
    // 1 byte.
    c.ifac_size = static_cast<std::size_t>(bits / 8);
  }
}

InterfaceSettings common_settings(const InterfaceEntry& entry, std::size_t default_ifac_size = 16) {
  const ConfigSection& s = *entry.section;
  InterfaceSettings c;
  c.name = entry.name;
  c.ifac_size = default_ifac_size;
  // Has to follow the default above, because it replaces the size only when the section sets one.
  access_code_settings(s, c);
  c.outgoing = s.get_bool("outgoing", true);
  if (s.has("mode") || s.has("interface_mode")) {
    const bool mode_key = s.has("mode");
    const std::string text = mode_key ? s.get_string("mode") : s.get_string("interface_mode");
    auto mode = parse_interface_mode(text, mode_key);
    if (!mode) throw ConfigError("unknown interface mode \"" + text + "\"");
    c.mode = *mode;
  }
  if (s.has("bitrate")) {
    long long bitrate = s.get_int("bitrate", 0);
    // Integers below 5 are ignored without an error, and the type's initial bitrate stays.
    if (bitrate >= 5) c.bitrate = static_cast<std::uint64_t>(bitrate);
  }
  return c;
}

// Has three outcomes: an interface, null for an unknown type, or an exception for bad settings.
// create_interfaces relies on the difference to word its reason.
std::shared_ptr<Interface> make_interface(const InterfaceEntry& entry) {
  const ConfigSection& s = *entry.section;
  InterfaceSettings common = common_settings(entry);
  if (entry.type == "TCPClientInterface") {
    TcpClientSettings t;
    t.common = common;
    t.target_host = s.get_string("target_host");
    if (t.target_host.empty()) throw ConfigError("no target_host");
    t.target_port = port_value(s, "target_port", 0);
    t.kiss_framing = s.get_bool("kiss_framing", false);
    t.i2p_tunneled = s.get_bool("i2p_tunneled", false);
    if (s.has("max_reconnect_tries")) t.max_reconnect_tries = static_cast<int>(s.get_int("max_reconnect_tries", 0));
    // Negative values become 0 before the cast; -1 would otherwise turn into the largest size_t.
    if (s.has("fixed_mtu")) t.common.hw_mtu = static_cast<std::size_t>(std::max<long long>(s.get_int("fixed_mtu", 0), 0));
    return std::make_shared<TCPClientInterface>(t);
  }
  if (entry.type == "TCPServerInterface") {
    TcpServerSettings t;
    t.common = common;
    t.listen_ip = s.get_string("listen_ip", "0.0.0.0");
    // Here "port" overrides "listen_port", the reverse of the UDP case. The inner call runs first,
    // so an invalid listen_port is refused even when "port" is given.
    t.listen_port = port_value(s, "port", port_value(s, "listen_port", 0));
    t.device = s.get_string("device");
    t.prefer_ipv6 = s.get_bool("prefer_ipv6", false);
    t.i2p_tunneled = s.get_bool("i2p_tunneled", false);
    return std::make_shared<TCPServerInterface>(t);
  }
  if (entry.type == "UDPInterface") {
    UdpSettings u;
    u.common = common;
    const std::uint16_t port = port_value(s, "port", 0);
    u.listen_ip = s.get_string("listen_ip", "0.0.0.0");
    u.forward_ip = s.get_string("forward_ip", "255.255.255.255");
    // "port" serves as the fallback for both directions: port = 4000 with forward_port = 5000
    // listens on 4000 and forwards to 5000.
    u.listen_port = port_value(s, "listen_port", port);
    u.forward_port = port_value(s, "forward_port", port);
    u.device = s.get_string("device");
    return std::make_shared<UDPInterface>(u);
  }
  if (entry.type == "AutoInterface") {
    AutoSettings a;
    a.common = common;
    a.group_id = s.get_string("group_id", "reticulum");
    a.discovery_scope = lower(s.get_string("discovery_scope", "link"));
    a.multicast_address_type = lower(s.get_string("multicast_address_type", "temporary"));
    a.discovery_port = port_value(s, "discovery_port", 29716);
    a.data_port = port_value(s, "data_port", 42671);
    a.devices = s.get_list("devices");
    a.ignored_devices = s.get_list("ignored_devices");
    auto_multicast_address(a.group_id, a.discovery_scope, a.multicast_address_type);  // validates both
    return std::make_shared<AutoInterface>(a);
  }
  if (entry.type == "RNodeInterface") {
    RNodeSettings r;
    // Reads the common settings again with a default access code size of 8 bytes; the set made
    // above used 16.
    r.common = common_settings(entry, 8);
    r.port = s.get_string("port");
    // Makes the key mandatory and its range inclusive. The presence test comes first, so the 0
    // passed to get_int is not used as a value.
    const auto in_range = [&](std::string_view key, long long lo, long long hi) {
      if (!s.has(key)) throw ConfigError("no " + std::string(key));
      const long long v = s.get_int(key, 0);
      if (v < lo || v > hi) throw ConfigError("\"" + std::string(key) + "\" out of range: " + std::to_string(v));
      return v;
    };
    // The bounds keep the narrowing casts exact: 3,000,000,000 fits an unsigned 32-bit value,
    // though not a signed one.
    r.frequency = static_cast<std::uint32_t>(in_range("frequency", 137'000'000, 3'000'000'000));
    r.bandwidth = static_cast<std::uint32_t>(in_range("bandwidth", 7'800, 1'625'000));
    r.txpower = static_cast<int>(in_range("txpower", 0, 37));
    r.spreading_factor = static_cast<int>(in_range("spreadingfactor", 5, 12));
    r.coding_rate = static_cast<int>(in_range("codingrate", 5, 8));
    r.flow_control = s.get_bool("flow_control", false);
    // Assigned only when the key is present, so an explicit 0 is passed on while an absent key
    // leaves the field as it was.
    if (s.has("airtime_limit_short")) r.airtime_limit_short = s.get_float("airtime_limit_short", 0);
    if (s.has("airtime_limit_long")) r.airtime_limit_long = s.get_float("airtime_limit_long", 0);
    r.id_callsign = s.get_string("id_callsign");
    if (s.has("id_interval")) r.id_interval = s.get_float("id_interval", 0);
    return std::make_shared<RNodeInterface>(r);  // checks the remaining ranges
  }
  return nullptr;
}

}  // namespace

// Puts each entry into exactly one of the two lists, in configuration order. An exception from one
// entry becomes its reason, for example "Radio: no target_host", and the loop continues with the
// next.
CreatedInterfaces create_interfaces(const Config& config) {
  CreatedInterfaces out;
  for (const InterfaceEntry& entry : config.interfaces()) {
    if (!entry.enabled) {
      out.skipped.push_back(entry.name + ": not enabled");
      continue;
    }
    try {
      auto iface = make_interface(entry);
      if (iface) {
        out.interfaces.push_back(std::move(iface));
      } else {
        out.skipped.push_back(entry.name + ": interface type \"" + entry.type + "\" is not supported");
      }
    } catch (const std::exception& e) {
      out.skipped.push_back(entry.name + ": " + e.what());
    }
  }
  return out;
}

}  // namespace rns
