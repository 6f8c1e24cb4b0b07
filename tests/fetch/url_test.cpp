/*
 * Exercises URL parsing, cleaning and target validation, mostly through tables that pair an input
 * with the exact output or error text. Fixture tests install a table-driven resolver through
 * set_resolver for the length of one test, so name answers are fixed and each lookup is recorded
 * for later assertions. Cleaning is run a second time on its own output, because a cleaned URL
 * must clean to itself. Validation is checked on the error text, on the edges of blocked ranges
 * and on the addresses and port it returns. The last test runs without the fixture and uses the
 * resolver that is in place by default.
 */
#include "fetch/url.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "fetch/errors.hpp"
#include "fetch/resolver.hpp"

namespace bracken::fetch {
namespace {

// Answers from a fixed table; IP literals (with or without a zone) resolve to themselves.
// A name mapped to an empty list does not resolve; "broken.example" fails the way a resolver
// out of memory would.
struct FakeResolver : Resolver {
  // Order inside a list matters: localhost and localhost6 hold the same two addresses, and the
  // first one is what the error text names. mixed.example puts its private address last, behind
  // two public ones. The two entries with control bytes give std::string an explicit length (21
  // and 14), since building from a plain literal would stop at the NUL.
  std::map<std::string, std::vector<std::string>> names = {
      {"example.com", {"93.184.215.14"}},
      {"www.unresolvable.invalid", {}},
      {"unresolvable.invalid", {}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"localhost6", {"::1", "127.0.0.1"}},
      {"mixed.example", {"93.184.215.14", "2606:2800:220:1::1", "10.1.2.3"}},
      {"dual.example", {"93.184.215.14", "2606:2800:220:1:248:1893:25c8:1946"}},
      {"empty-zone.example", {"2606:2800:220:1::1%"}},
      {"control-zone.example", {std::string("2606:2800:220:1::1%\0\n", 21)}},
      {"nul.example", {std::string("93.184.215.14\0", 14) + "10.0.0.1"}},
  };
  // Host and port of each resolve call in order, including calls that then throw.
  std::vector<std::pair<std::string, int>> lookups;

  // Records the call first, then tries the failing name, the table, and last the literal check, so
  // a table entry wins over reading the host as an address. A host that is neither in the table
  // nor an IP literal fails with ResolutionError.
  std::vector<ResolvedAddress> resolve(const std::string& host, int port) override {
    lookups.emplace_back(host, port);
    if (host == "broken.example") throw std::runtime_error("resolver out of memory");
    if (auto it = names.find(host); it != names.end()) {
      if (it->second.empty()) throw ResolutionError("Name or service not known");
      std::vector<ResolvedAddress> out;
      for (const auto& a : it->second) out.push_back(literal(a));
      return out;
    }
    // Sixteen bytes hold an IPv6 address, the larger of the two results inet_pton can write here.
    unsigned char buf[16];
    // inet_pton does not accept a zone, so "fe80::1%eth0" is tested as "fe80::1". Without a '%',
    // find gives npos and substr keeps the whole host. The answer below still carries the zone.
    std::string plain = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET, plain.c_str(), buf) == 1 || inet_pton(AF_INET6, plain.c_str(), buf) == 1)
      return {literal(host)};
    throw ResolutionError("Name or service not known");
  }

  // Picks the family by the presence of a colon and does not check the text, so malformed table
  // entries reach the code under test unchanged.
  static ResolvedAddress literal(const std::string& a) {
    return {a.find(':') == std::string::npos ? AF_INET : AF_INET6, a};
  }
};

// Installs a resolver and keeps the one set_resolver hands back, then puts that one back on
// destruction, even when a test leaves early. Copying is disabled because a second destructor
// would install the old resolver again at the wrong time.
class ScopedResolver {
 public:
  explicit ScopedResolver(std::shared_ptr<Resolver> r) : previous_(set_resolver(std::move(r))) {}
  ~ScopedResolver() { set_resolver(previous_); }
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;

 private:
  std::shared_ptr<Resolver> previous_;
};

class UrlTest : public ::testing::Test {
 protected:
  // Must be declared before scoped, whose initializer reads it. GoogleTest builds a new fixture
  // for each test, so edits to names and entries in lookups do not carry over.
  std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>();
  ScopedResolver scoped{fake};
};

struct CleanCase {
  std::string in, out;
};

const CleanCase CLEAN_CASES[] = {
    {"https://example.[[[com/x/", "https://example.[[[com/x"},  // not an IPv6 literal
    {"hs://[[//", "hs://[[]/"},  // a host "[" keeps the brackets it came in
    {"HTTP://WWW.Example.COM:80/Path/?utm_source=x&b=2&a=1&a=0#top",
     "https://example.com/Path?a=0&a=1&b=2"},
    {"http://example.com", "https://example.com/"},
    {"http://example.com:443/x", "https://example.com/x"},
    {"https://example.com:80/x", "https://example.com:80/x"},
    {"https://example.com:8080/a//", "https://example.com:8080/a"},
    {"https://example.com/?q=a+b", "https://example.com/?q=a%20b"},
    {"https://example.com/?empty=&x", "https://example.com/"},
    {"https://example.com/?FBCLID=1&Ref=2&id=3", "https://example.com/?id=3"},
    {"https://example.com/?b=1&B=2&a=%C3%A9", "https://example.com/?B=2&a=%C3%A9&b=1"},
    {"https://example.com/?k=%2F&k=%2b&k=%zz", "https://example.com/?k=%25zz&k=%2B&k=%2F"},
    {"https://example.com/?a=1;b=2", "https://example.com/?a=1%3Bb%3D2"},
    {"https://example.com/a;jsessionid=1", "https://example.com/a"},
    {"https://user:pw@example.com/", "https://example.com/"},
    {"https://www.unresolvable.invalid/", "https://www.unresolvable.invalid/"},
    {"reticulum:0123456789abcdef0123456789abcdef", "reticulum:0123456789abcdef0123456789abcdef"},
    {"example.com/page/", "example.com/page"},
    {"", "/"},
    // Choices of ours, and what keeps cleaning idempotent.
    {"http://[::1]:8080/x/", "https://[::1]:8080/x"},
    {"https://[FE80::1%Eth0]/", "https://[fe80::1%Eth0]/"},
    {"http://example.com:0/", "https://example.com/"},
    {"https://example.com/a;p/", "https://example.com/a"},
    {"https:page", "https:///page"},
    {"file:///etc/hosts", "file:///etc/hosts"},
    {"ftp://Example.com/a/?z=%E2%82%AC&y=%", "ftp://example.com/a?y=%25&z=%E2%82%AC"},
    {"mailto:someone@example.com", "mailto:someone@example.com"},
    {"https://example.com/?%3D=~-._&=v&a", "https://example.com/?=v&%3D=~-._"},
    {"https://example.com/A%2fB/?x=%E2%82", "https://example.com/A%2fB?x=%EF%BF%BD"},
};

TEST_F(UrlTest, CleanUrlTable) {
  for (const auto& c : CLEAN_CASES) EXPECT_EQ(clean_url(c.in), c.out) << c.in;
}

TEST_F(UrlTest, CleanUrlIsIdempotent) {
  for (const auto& c : CLEAN_CASES) {
    // The first result is not compared with the table here, so a failure points at the second pass
    // alone.
    std::string once = clean_url(c.in);
    EXPECT_EQ(clean_url(once), once) << c.in;
  }
}

TEST_F(UrlTest, CleanShownUrlKeepsWwwAndLooksUpNothing) {
  // Without a "www." host both give the same form.
  for (const auto& c : CLEAN_CASES) {
    // Rows with a www host differ by design between the two functions; their shown forms are
    // listed separately below.
    if (c.in.find("WWW.") != std::string::npos || c.in.find("www.") != std::string::npos) continue;
    EXPECT_EQ(clean_shown_url(c.in), c.out) << c.in;
  }
  const CleanCase www_cases[] = {
      {"HTTP://WWW.Example.COM:80/Path/?utm_source=x&b=2&a=1&a=0#top",
       "https://www.example.com/Path?a=0&a=1&b=2"},
      {"https://www.example.com:8443/a/", "https://www.example.com:8443/a"},
      {"http://www.unresolvable.invalid/", "https://www.unresolvable.invalid/"},
      {"https://www.broken.example/", "https://www.broken.example/"},  // clean_url would throw
      {"ftp://WWW.example.com/x", "ftp://www.example.com/x"},
  };
  for (const auto& c : www_cases) {
    EXPECT_EQ(clean_shown_url(c.in), c.out) << c.in;
    EXPECT_EQ(clean_shown_url(c.out), c.out) << c.in;
  }
  // Covers every call above, including the www hosts, for which clean_url would ask the resolver.
  EXPECT_TRUE(fake->lookups.empty());
}

TEST_F(UrlTest, WwwLookupUsesTheUrlPortOrTheSchemeDefault) {
  const std::pair<std::string, int> cases[] = {
      {"http://www.example.com/", 443},
      {"https://www.example.com:8443/", 8443},
      {"ftp://www.example.com/", 80},
  };
  for (const auto& [url, port] : cases) {
    // The fixture lives through the whole loop, so the record is emptied to let the count below
    // cover one URL.
    fake->lookups.clear();
    clean_url(url);
    // ASSERT rather than EXPECT, because the next lines index the first element.
    ASSERT_EQ(fake->lookups.size(), 1u) << url;
    EXPECT_EQ(fake->lookups[0].first, "example.com") << url;
    EXPECT_EQ(fake->lookups[0].second, port) << url;
  }
}

// "www.www.a" keeps both even when "www.a" and "a" resolve: dropping one would leave a host
// that a second cleaning shortens again.
TEST_F(UrlTest, DoubledWwwIsKeptSoCleaningStaysIdempotent) {
  // Makes the once-shortened name resolvable, so the kept prefix cannot be put down to a failed
  // lookup.
  fake->names["www.example.com"] = {"93.184.215.14"};
  const std::string once = clean_url("https://www.www.example.com/");
  EXPECT_EQ(once, "https://www.www.example.com/");
  EXPECT_EQ(clean_url(once), once);
  // The doubled prefix is recognised from the text alone, before any name is looked up.
  EXPECT_TRUE(fake->lookups.empty());
}

TEST_F(UrlTest, ResolverFailuresOtherThanUnknownNamesPropagate) {
  const std::function<void()> calls[] = {
      [] { clean_url("https://www.broken.example/"); },
      [] { _validate_url_target("https://broken.example/"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const TargetCheckError& e) {
      // This handler comes before the runtime_error one so that a TargetCheckError is reported as
      // such even if it derives from that type.
      ADD_FAILURE() << "turned into a target-check failure: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "resolver out of memory");
    }
  }
}

// The bad ports include one above 65535, one too long for a 64-bit integer, and forms with a sign
// or leading space that strtol-style parsing would accept. All three operations must refuse them
// with the same exception type.
TEST_F(UrlTest, MalformedPortsFailBothOperations) {
  for (const char* url : {"https://example.com:abc/", "https://example.com:70000/",
                          "https://example.com:-1/", "https://example.com:+80/",
                          "https://example.com: 80/", "https://example.com:99999999999999999999/",
                          "https://[::1]:x/", "https://example.com:80:80/"}) {
    EXPECT_THROW(clean_url(url), TargetCheckError) << url;
    EXPECT_THROW(clean_shown_url(url), TargetCheckError) << url;
    EXPECT_THROW(_validate_url_target(url), TargetCheckError) << url;
  }
  // 65535 is the highest port accepted, and leading zeros do not change the value. An empty port
  // and port 0 both read as no port, so callers apply their default.
  EXPECT_EQ(_parse_url("https://example.com:65535/").port, 65535);
  EXPECT_EQ(_parse_url("https://example.com:00080/").port, 80);
  EXPECT_EQ(_parse_url("https://example.com:/").port, std::nullopt);
  EXPECT_EQ(_parse_url("https://example.com:0/").port, std::nullopt);
}

TEST(ParseUrl, SplitsTheWayBothOperationsRead) {
  // The last '@' ends the user info, so the host is host.example although "c@" comes before it.
  // netloc keeps the original case and user info, while scheme and host are lowercased. The
  // fragment is split off before the query, which is why its '?' stays in it.
  ParsedUrl p = _parse_url("HTTPS://a:b@c@Host.Example:81/x/y;p=1?q=1#frag?not");
  EXPECT_EQ(p.scheme, "https");
  EXPECT_EQ(p.netloc, "a:b@c@Host.Example:81");
  EXPECT_EQ(p.host, "host.example");
  EXPECT_EQ(p.port, 81);
  EXPECT_EQ(p.path, "/x/y");
  EXPECT_EQ(p.params, "p=1");
  EXPECT_EQ(p.query, "q=1");
  EXPECT_EQ(p.fragment, "frag?not");

  ParsedUrl ftp = _parse_url("ftp://h/a;b");  // path parameters only for http(s)
  EXPECT_EQ(ftp.path, "/a;b");
  EXPECT_EQ(ftp.params, "");

  ParsedUrl bare = _parse_url("1a:b//c");  // not a scheme: starts with a digit
  EXPECT_EQ(bare.scheme, "");
  EXPECT_FALSE(bare.has_netloc);
  EXPECT_EQ(bare.path, "1a:b//c");

  // A leading "//" opens a host even without a scheme.
  EXPECT_EQ(_parse_url("//Host/x").host, "host");
  // Lowercasing stops at the '%': the address is folded, but the zone name keeps its case.
  EXPECT_EQ(_parse_url("https://[FE80::A%Lo0]:8/").host, "fe80::a%Lo0");
  EXPECT_EQ(_parse_url("https:///x").host, "");
  // Only a "[" at the start opens an IPv6 literal.
  EXPECT_EQ(_parse_url("https://Example.[[com:81/").host, "example.[[com");
  EXPECT_EQ(_parse_url("https://Example.[[com:81/").port, 81);
  EXPECT_EQ(_parse_url("https://u@[::1]:82/").port, 82);
}

// One URL and the complete what() text expected from validation, compared for equality.
struct TargetCase {
  std::string url;
  std::string error;  // empty: allowed
};

TEST_F(UrlTest, ValidateUrlTargetTable) {
  const TargetCase cases[] = {
      {"http://127.0.0.1/", "URL resolves to blocked address: 127.0.0.1"},
      {"https://127.0.0.1:8443/x", "URL resolves to blocked address: 127.0.0.1"},
      {"https://[fe80::1]/", "URL resolves to blocked address: fe80::1"},
      {"https://[fe80::1%eth0]/", "URL resolves to blocked address: fe80::1%eth0"},
      {"reticulum:0123456789abcdef0123456789abcdef",
       "No hostname in URL: reticulum:0123456789abcdef0123456789abcdef"},
      {"https:///path", "No hostname in URL: https:///path"},
      {"https://user@:8080/", "No hostname in URL: https://user@:8080/"},
      {"https://Unresolvable.INVALID/", "Cannot resolve hostname: unresolvable.invalid"},
      {"https://localhost/", "URL resolves to blocked address: 127.0.0.1"},
      {"https://localhost6/", "URL resolves to blocked address: ::1"},
      {"https://mixed.example/", "URL resolves to blocked address: 10.1.2.3"},
      {"http://[::ffff:10.0.0.1]/", "URL resolves to blocked address: ::ffff:10.0.0.1"},
      {"http://[::FFFF:7F00:1]/", "URL resolves to blocked address: ::ffff:127.0.0.1"},
      {"http://[2606:2800:220:1::a00:1]/", ""},  // low 32 bits are 10.0.0.1, not mapped
      {"http://[::]/", "URL resolves to blocked address: ::"},
      {"http://[64:ff9b::A00:1]/", "URL resolves to blocked address: 64:ff9b::a00:1"},
      {"http://[64:ff9b:1::A00:1]/", "URL resolves to blocked address: 64:ff9b:1::a00:1"},
      {"http://100.100.1.1/", "URL resolves to blocked address: 100.100.1.1"},
      {"https://example.com/", ""},
      {"https://dual.example/", ""},
      {"https://empty-zone.example/", "Resolver gave an unusable address: 2606:2800:220:1::1%"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(_validate_url_target(c.url)) << c.url;
      continue;
    }
    try {
      _validate_url_target(c.url);
      ADD_FAILURE() << c.url << " was allowed";
    } catch (const TargetCheckError& e) {
      EXPECT_EQ(e.what(), c.error) << c.url;
    }
  }
}

// An answer is read whole: a NUL or control byte inside makes it no address.
TEST_F(UrlTest, AnswerWithANulOrControlIsUnusable) {
  EXPECT_THROW(_validate_url_target("https://nul.example/"), TargetCheckError);
  EXPECT_THROW(_validate_url_target("https://control-zone.example/"), TargetCheckError);
}

TEST_F(UrlTest, BlockedRangeEdges) {
  const std::pair<std::string, bool> cases[] = {
      {"126.255.255.255", false}, {"127.0.0.0", true}, {"127.255.255.255", true}, {"128.0.0.0", false},
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true}, {"192.168.255.255", true}, {"192.169.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true}, {"169.254.255.255", true}, {"169.255.0.0", false},
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
      {"::1", true}, {"::", true},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fc00::", true},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"fe00::", false},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"fe80::", true},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"fec0::", false},
      // Shared address space, benchmarking, multicast, reserved and broadcast.
      {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
      {"198.17.255.255", false}, {"198.18.0.0", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
      {"223.255.255.255", false}, {"224.0.0.0", true}, {"239.255.255.255", true},
      {"240.0.0.0", true}, {"254.255.255.255", true}, {"255.255.255.255", true},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"ff00::", true}, {"ff02::1", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      // The documentation ranges stay open: the test sites live there.
      {"192.0.2.1", false}, {"198.51.100.7", false}, {"203.0.113.255", false}, {"2001:db8::1", false},
      // IPv6 forms that carry an IPv4 address are judged by it.
      {"::ffff:100.64.0.1", true}, {"::ffff:8.8.8.8", false},
      // IPv4-compatible (::/96), which a tunnel device still routes to the IPv4 address.
      {"::10.0.0.1", true}, {"::a00:1", true}, {"::127.0.0.1", true}, {"::2", true}, {"::8.8.8.8", false},
      {"64:ff9b::a00:1", true}, {"64:ff9b::7f00:1", true}, {"64:ff9b::c0a8:101", true},
      {"64:ff9b::808:808", false}, {"64:ff9b::c633:6407", false},
      // The local-use NAT64 block (64:ff9b:1::/48) reaches the site's own IPv4 network.
      {"64:ff9b:1::a00:1", true}, {"64:ff9b:1::7f00:1", true}, {"64:ff9b:1:ab:cd:ef::c0a8:101", true},
      {"64:ff9b:1::808:808", false}, {"64:ff9b:1:ffff:ffff:ffff:808:808", false},
      {"64:ff9b:2::a00:1", false},  // outside both NAT64 prefixes
      {"2002:a00:1::1", true}, {"2002:7f00:1::", true}, {"2002:a9fe:0101:1:2:3:4:5", true},
      {"2002:808:808::1", false}, {"2001:db8:a00:1::", false},
      // Teredo: 2001:0:{server}:{flags}:{port}:{client}, the client's bits inverted.
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},   // 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},   // 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:0:0", true},         // 255.255.255.255
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // 8.8.8.8
      {"2001:1::a00:1", false},                         // outside 2001::/32
  };
  for (const auto& [address, blocked] : cases) {
    // An IPv6 literal needs brackets in a URL, or its colons would be read as a port separator.
    bool v6 = address.find(':') != std::string::npos;
    std::string url = v6 ? "http://[" + address + "]/" : "http://" + address + "/";
    if (blocked) EXPECT_THROW(_validate_url_target(url), TargetCheckError) << address;
    else EXPECT_NO_THROW(_validate_url_target(url)) << address;
  }
}

TEST_F(UrlTest, ValidateReturnsWhatItChecked) {
  // Addresses keep the resolver's order and families. The default port follows the scheme as
  // written, so http gives 80 here, unlike the www lookup in cleaning, which uses 443.
  CheckedTarget t = _validate_url_target("http://dual.example/page");
  EXPECT_EQ(t.host, "dual.example");
  EXPECT_EQ(t.port, 80);
  EXPECT_EQ(t.addresses, (std::vector<ResolvedAddress>{
                             {AF_INET, "93.184.215.14"},
                             {AF_INET6, "2606:2800:220:1:248:1893:25c8:1946"}}));
  EXPECT_EQ(_validate_url_target("https://example.com/").port, 443);
  // Port 0 counts as absent, so the https default is returned.
  EXPECT_EQ(_validate_url_target("https://example.com:0/").port, 443);
  EXPECT_EQ(_validate_url_target("ftp://example.com:2121/").port, 2121);
  // Addresses come back in standard text form.
  EXPECT_EQ(_validate_url_target("http://[2606:2800:0220:0001:0:0:0:0001]/").addresses[0].address,
            "2606:2800:220:1::1");
}

// The system resolver on IP literals only: no lookup leaves the machine.
TEST(SystemResolver, LiteralsAreCheckedWithoutLookups) {
  const TargetCase cases[] = {
      {"https://127.0.0.1:8443/", "URL resolves to blocked address: 127.0.0.1"},
      {"https://[::1]/", "URL resolves to blocked address: ::1"},
      {"http://127.1/", "URL resolves to blocked address: 127.0.0.1"},
      {"http://[::ffff:192.168.1.1]/", "URL resolves to blocked address: ::ffff:192.168.1.1"},
      {"http://[fe80::1%lo]/", "URL resolves to blocked address: fe80::1%lo"},
      {"http://exa\nmple.com/", "Cannot resolve hostname: exa\nmple.com"},
      {"http://b\xC3\xBC" "cher.example/", "Cannot resolve hostname: b\xC3\xBC" "cher.example"},
  };
  for (const auto& c : cases) {
    try {
      _validate_url_target(c.url);
      ADD_FAILURE() << c.url << " was allowed";
    } catch (const TargetCheckError& e) {
      EXPECT_EQ(e.what(), c.error) << c.url;
    }
  }
  // A public literal passes and comes back as its own single address, with no duplicates.
  CheckedTarget t = _validate_url_target("http://93.184.215.14/");
  EXPECT_EQ(t.addresses, (std::vector<ResolvedAddress>{{AF_INET, "93.184.215.14"}}));
  EXPECT_EQ(clean_url("http://[2001:db8::1]:443/"), "https://[2001:db8::1]/");
}

}  // namespace
}  // namespace bracken::fetch
