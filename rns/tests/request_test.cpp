// Request/response packing against the vectors, allow policies, receipts.
#include "rns/request.hpp"
#include "rns/crypto.hpp"
#include "rns/packet.hpp"
#include "vectors.hpp"

#include <gtest/gtest.h>

using namespace rns;
using rns::testing::link_vectors;
using rns::testing::unhex;

namespace {

// Converts a JSON vector into a Value, descending into objects and lists. Object keys arrive in
// the sorted order of nlohmann, so a map whose packed bytes matter has to go through ordered();
// null falls through to the empty Value at the end.
Value from_json(const nlohmann::json& j) {
  if (j.is_object()) {
    Value m = Value::map();
    for (auto it = j.begin(); it != j.end(); ++it) m.set(it.key(), from_json(it.value()));
    return m;
  }
  if (j.is_array()) {
    Value::List l;
    for (const auto& e : j) l.push_back(from_json(e));
    return Value(std::move(l));
  }
  if (j.is_string()) return Value(j.get<std::string>());
  // Must come before the integer test, which is also true for unsigned numbers; a value above the
  // int64 range would otherwise be converted wrongly.
  if (j.is_number_unsigned()) return Value(j.get<std::uint64_t>());
  if (j.is_number_integer()) return Value(j.get<std::int64_t>());
  if (j.is_number_float()) return Value(j.get<double>());
  if (j.is_boolean()) return Value(j.get<bool>());
  return Value();
}

Bytes H(const nlohmann::json& j) { return unhex(j.get<std::string>()); }

// The vector maps were written by Python in this key order; nlohmann sorts keys, so rebuild.
Value ordered(const nlohmann::json& j, const std::vector<std::string>& order) {
  // Only the keys in `order` are copied: one missing from the vector throws in at(), but one
  // missing from the list is left out silently and shows up as a byte difference.
  Value m = Value::map();
  for (const auto& k : order) m.set(k, from_json(j.at(k)));
  return m;
}

}  // namespace

TEST(RequestVectors, PackedRequestsAndIds) {
  const std::vector<std::string> order = {"method", "path", "query", "body", "gateway_host"};
  for (const char* name : {"request", "request_with_since"}) {
    const auto& v = link_vectors().at(name);
    const Bytes packed = pack_request(v["timestamp"].get<double>(), "/bracken", ordered(v["data"], order));
    EXPECT_EQ(packed, H(v["packed_request"])) << name;
    auto back = unpack_request(packed);
    ASSERT_TRUE(back);
    // A packed request carries only the hash of its path, so that is all that can be compared
    // after unpacking.
    EXPECT_EQ(back->path_hash, path_hash("/bracken"));
    EXPECT_EQ(*back->data.find("path")->as_text(), "/api/sites");
  }
  const auto& v = link_vectors().at("request");
  EXPECT_EQ(path_hash("/bracken"), H(v["path_hash"]));
  const crypto::Token token(H(link_vectors()["key_derivation"]["derived_key"]));
  Packet p;
  p.destination_type = DestinationType::Link;
  p.destination_hash = H(link_vectors()["link_request"]["link_id"]);
  p.context = context::REQUEST;
  // Encrypted with the vector's IV, since a random one would make the packet, and the request id
  // hashed from it, different on each run.
  p.data = token.encrypt_with_iv(H(v["packed_request"]), H(v["iv"]));
  EXPECT_EQ(p.pack(), H(v["request_packet"]));
  EXPECT_EQ(p.hashable_part(), H(v["request_id_input"]));
  EXPECT_EQ(p.truncated_hash(), H(v["request_id"]));
  // A request sent as a resource has no single packet to hash, so its id comes from the packed
  // request itself.
  EXPECT_EQ(crypto::truncated_hash(H(v["packed_request"])), H(v["request_id_if_sent_as_resource"]));
}

TEST(RequestVectors, PackedResponses) {
  const std::vector<std::string> order = {"status", "content_type", "body", "headers"};
  const Bytes request_id = H(link_vectors()["request"]["request_id"]);
  for (const char* name : {"response_single_packet", "response_200_packed"}) {
    const auto& v = link_vectors().at(name);
    // The request id goes into the packed response, which is how the other side finds the request
    // it answers.
    const Bytes packed = pack_response(request_id, ordered(v["response"], order));
    EXPECT_EQ(packed, H(v["packed_response"])) << name;
    auto back = unpack_response(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->request_id, request_id);
    EXPECT_EQ(back->response.find("status")->as_int(), v["response"]["status"].get<int>());
  }
  const auto& v = link_vectors().at("response_single_packet");
  const crypto::Token token(H(link_vectors()["key_derivation"]["derived_key"]));
  Packet p;
  p.destination_type = DestinationType::Link;
  p.destination_hash = H(link_vectors()["link_request"]["link_id"]);
  p.context = context::RESPONSE;
  p.data = token.encrypt_with_iv(H(v["packed_response"]), H(v["iv"]));
  EXPECT_EQ(p.pack(), H(v["response_packet"]));
}

TEST(Request, MalformedPackingsAreRejected) {
  // Each string goes to both parsers. Among them are an array header with nothing after it (`93`),
  // a 16-byte field cut off after its length (`92c410`), and a request and a response whose hash
  // has 4 bytes instead of 16.
  for (const char* hex : {"", "93", "92c410", "93cb41da4cf0eedd3c08c40401020304c0", "93a1614c0c0",
                          "92c40401020304c0"}) {
    EXPECT_FALSE(unpack_request(unhex(hex))) << hex;
    EXPECT_FALSE(unpack_response(unhex(hex))) << hex;
  }
}

TEST(Request, AllowPolicies) {
  const Identity allowed = Identity::generate();
  const Identity other = Identity::generate();
  RequestHandler h;
  h.path = "/x";
  h.allowed = {allowed.hash()};
  struct Case {
    AllowPolicy policy;
    std::optional<Identity> remote;
    bool expected;
  };
  // `nullopt` is a peer that has not identified itself: All lets it in, List does not. None
  // refuses even an identity that is on the list.
  const std::vector<Case> cases = {
      {AllowPolicy::None, allowed, false}, {AllowPolicy::All, std::nullopt, true},
      {AllowPolicy::List, std::nullopt, false}, {AllowPolicy::List, other, false}, {AllowPolicy::List, allowed, true},
  };
  for (const auto& c : cases) {
    // Only the policy changes between cases; the list of allowed hashes stays the same.
    h.policy = c.policy;
    EXPECT_EQ(request_allowed(h, c.remote), c.expected);
  }
}

TEST(Request, ReceiptConcludesOnce) {
  int responses = 0, failures = 0;
  RequestCallbacks cb;
  cb.response = [&](RequestReceipt&) { ++responses; };
  cb.failed = [&](RequestReceipt&) { ++failures; };
  RequestReceipt r(Bytes(16, 1), std::chrono::steady_clock::now(), cb);
  EXPECT_EQ(r.status(), RequestReceipt::Status::Sent);
  EXPECT_TRUE(r.mark_delivered());
  EXPECT_TRUE(r.complete(Value(7)));
  // A failure that comes after the response, such as a late time-out, must return false, leave the
  // status at Ready and not run the failed callback.
  EXPECT_FALSE(r.fail());
  EXPECT_EQ(r.status(), RequestReceipt::Status::Ready);
  EXPECT_EQ(*r.response(), Value(7));
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(failures, 0);
}
