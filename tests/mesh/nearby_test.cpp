// The announce's application data: the shared name as sent (bounded, cut on a character
// boundary, only while sharing), checked against the known-answer announce with application data
// that the reference implementation made for Bracken's own destination; received names cleaned
// of what could disguise them; and the list of instances heard.
#include "mesh/nearby.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "mesh/node.hpp"
#include "rns/announce.hpp"
#include "rns/destination.hpp"
#include "rns/identity.hpp"

namespace bracken::mesh {
namespace {

const nlohmann::json& core_vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(BRACKEN_SOURCE_DIR) + "/rns/tests/data/vectors-core.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}

rns::Bytes bytes(std::string_view s) { return rns::Bytes(s.begin(), s.end()); }
std::string text(const std::optional<rns::Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

TEST(NearbyAnnounce, TheSharedNameMakesTheKnownAnswerAnnounceByteForByte) {
  const nlohmann::json* vector = nullptr;
  for (const auto& v : core_vectors()["announces"])
    if (v["label"] == "with app_data") vector = &v;
  ASSERT_NE(vector, nullptr);
  const auto& in = (*vector)["inputs"];
  // The vector's application data is a name as Bracken sends it: its UTF-8 bytes alone.
  const rns::Bytes expected_data = rns::from_hex(in["app_data"].get<std::string>());
  const std::string site_name(expected_data.begin(), expected_data.end());
  const auto data = announce_app_data(true, site_name);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, expected_data);

  ASSERT_EQ(in["app_name"], APP_NAME);
  ASSERT_EQ(in["aspects"].get<std::vector<std::string>>(), ASPECTS);
  const rns::Destination destination(rns::Identity::from_private_key(rns::from_hex(in["private_key"].get<std::string>())),
                                     rns::Direction::In, rns::DestinationType::Single, APP_NAME, ASPECTS);
  const rns::Packet packet = rns::build_announce_with(destination, rns::ByteView(*data), false, std::nullopt,
                                                      rns::from_hex(in["random_hash_first5"].get<std::string>()),
                                                      static_cast<std::uint64_t>(in["time"].get<double>()));
  EXPECT_EQ(rns::to_hex(packet.pack()), (*vector)["raw"].get<std::string>());

  // What a receiver makes of it: a valid announce whose name reads back unchanged.
  const auto parsed = rns::Packet::parse(packet.pack());
  ASSERT_TRUE(parsed);
  const auto valid = rns::validate_announce(*parsed);
  ASSERT_TRUE(valid);
  ASSERT_TRUE(valid->fields.app_data);
  EXPECT_EQ(name_from_app_data(*valid->fields.app_data), site_name);
}

TEST(NearbyAnnounce, NameSentOnlyWhileSharingAndCutOnACharacterBoundary) {
  struct Case {
    bool sharing;
    std::string name, sent;
  };
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
  std::string forty_e, thirty_euro, twenty_one_euro;
  for (int i = 0; i < 40; ++i) forty_e += e_acute;
  for (int i = 0; i < 30; ++i) thirty_euro += euro;
  for (int i = 0; i < 21; ++i) twenty_one_euro += euro;
  const std::vector<Case> cases = {
      {false, "fern", "<none>"},
      {true, "fern", "fern"},
      {true, "  fern  ", "fern"},
      {true, "   ", "<none>"},
      {true, std::string(70, 'a'), std::string(64, 'a')},
      {true, forty_e, forty_e.substr(0, 64)},  // 32 two-byte characters exactly
      {true, thirty_euro, twenty_one_euro},    // 63 bytes: the 22nd character would not fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(announce_app_data(c.sharing, c.name)), c.sent);
  }
}

TEST(NearbyAnnounce, ReceivedNamesLoseWhatCouldDisguiseThem) {
  struct Case {
    std::string received, kept;
  };
  const std::vector<Case> cases = {
      {"fern", "fern"},
      {"fe\x01rn\x7f\n", "fern"},
      {"\xFF\xFE" "fern\xC3", "fern"},                      // invalid UTF-8 dropped
      {"\xE2\x80\xAE" "gnp.exe", "gnp.exe"},                // right-to-left override
      {"fern\xC2\x85" "\xE2\x81\xA6x", "fernx"},            // C1 control, isolate
      {"<b>fern</b> & co", "<b>fern</b> & co"},             // markup kept: every page escapes it
      {"  caf\xC3\xA9  ", "caf\xC3\xA9"},
      {std::string(300, 'x'), std::string(64, 'x')},
      {"\x01\x02", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(name_from_app_data(bytes(c.received)), c.kept);
  }
}

TEST(NearbyAnnounce, HeardListKeepsEachInstanceOnceMostRecentFirstAndBounded) {
  HeardInstances heard;
  const auto now = std::chrono::system_clock::now();
  heard.record({"aa", "", now, 1});
  heard.record({"bb", "birch", now, 2});
  heard.record({"aa", "alder", now, 3});
  auto list = heard.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dest_hash, "aa");
  EXPECT_EQ(list[0].name, "alder");
  EXPECT_EQ(list[0].hops, 3u);
  EXPECT_EQ(list[1].dest_hash, "bb");
  for (std::size_t i = 0; i < MAX_HEARD + 5; ++i) heard.record({std::to_string(i), "", now, 1});
  list = heard.list();
  ASSERT_EQ(list.size(), MAX_HEARD);
  EXPECT_EQ(list.front().dest_hash, std::to_string(MAX_HEARD + 4));
}

}  // namespace
}  // namespace bracken::mesh
