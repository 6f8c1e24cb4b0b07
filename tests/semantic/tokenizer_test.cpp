// The WordPiece tokenizer against reference tokenisations of the uncased BERT vocabulary
// (tests/data/models/tokenizer-cases.json: single texts, queries, pairs, padded batches), and
// the errors of files it cannot use.
#include "semantic/tokenizer.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace bracken::semantic {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using json = nlohmann::json;
using Kind = TokenizerError::Kind;

// BRACKEN_SOURCE_DIR is a macro from the build, so the reference files are found whatever
// directory the tests run in.
const fs::path DATA = fs::path(BRACKEN_SOURCE_DIR) / "tests" / "data" / "models";

// The function-local static loads the file on the first call and hands every later caller the same
// const object, so the vocabulary is parsed once per test process. If loading throws, the static
// stays uninitialised and the next caller tries again, so each test that needs it reports the
// failure.
const Tokenizer& bert() {
  static const Tokenizer tokenizer = Tokenizer::from_file(DATA / "tokenizer.json");
  return tokenizer;
}

// The conversion throws when the value is not an array of numbers, so a damaged reference file
// ends the test with an error rather than comparing as an empty list.
std::vector<std::int64_t> ints(const json& list) { return list.get<std::vector<std::int64_t>>(); }

// Turns ids back into readable tokens for failure messages and for the truncation test. The
// separator depends on whether anything has been written yet, so the result has no leading blank:
// with the small vocabulary below, ids 1, 3, 4 give "[CLS] un ##able".
std::string tokens_of(const Tokenizer& t, std::span<const std::int64_t> ids) {
  std::string out;
  for (auto id : ids) out += fmt::format("{}{}", out.empty() ? "" : " ", t.id_to_token(id));
  return out;
}

// One row of a result against one expected encoding; returns a description of the first
// difference, or "" when they agree.
std::string compare(const Tokenizer& t, std::span<const std::int64_t> ids,
                    std::span<const std::int64_t> mask, std::span<const std::int64_t> types,
                    const json& expected) {
  const auto want_ids = ints(expected["ids"]);
  const auto want_mask = ints(expected["attention_mask"]);
  const auto want_types = ints(expected["token_type_ids"]);
  // The four-iterator form of std::equal also compares lengths. With three iterators, a result
  // longer than the expected list would be read past the end of that list. Ids are checked first
  // because their message, spelled out as tokens, says most about what went wrong.
  if (!std::equal(ids.begin(), ids.end(), want_ids.begin(), want_ids.end())) {
    return fmt::format("ids differ\n  got:  {}\n  want: {}", tokens_of(t, ids), tokens_of(t, want_ids));
  }
  if (!std::equal(mask.begin(), mask.end(), want_mask.begin(), want_mask.end())) return "attention masks differ";
  if (!std::equal(types.begin(), types.end(), want_types.begin(), want_types.end())) return "type ids differ";
  return "";
}

// Passes the three lists of a single encoding to the row comparison above, so single texts and
// batch rows are judged by the same code.
std::string compare(const Tokenizer& t, const Encoding& e, const json& expected) {
  return compare(t, e.ids, e.attention_mask, e.type_ids, expected);
}

std::string compare(const Tokenizer& t, const EncodedBatch& b, const json& expected) {
  // Must come before the loop: indexing a const json array past its end is undefined, so
  // expected[r] is only valid once the row counts agree.
  if (b.rows != expected.size()) return fmt::format("{} rows, want {}", b.rows, expected.size());
  for (std::size_t r = 0; r < b.rows; ++r) {
    // The batch is one flat list in row order. With 4 columns, row 1 covers positions 4 to 7.
    // Padding belongs to the row, so the expected rows must contain it as well.
    const std::size_t at = r * b.cols;
    const std::string diff = compare(t, std::span(b.ids).subspan(at, b.cols),
                                     std::span(b.attention_mask).subspan(at, b.cols),
                                     std::span(b.type_ids).subspan(at, b.cols), expected[r]);
    if (!diff.empty()) return fmt::format("row {}: {}", r, diff);
  }
  return "";
}

// Picks the encode call by the kind of each case and reduces the outcome to a difference string,
// which is empty on success. EXPECT rather than ASSERT lets the remaining cases run after a
// mismatch, each reported under its own name.
TEST(Tokenizer, MatchesEveryReferenceCase) {
  std::ifstream in(DATA / "tokenizer-cases.json");
  const json cases = json::parse(in)["cases"];
  // Without this check an empty case list would let the loop finish and the test pass with nothing
  // compared.
  ASSERT_FALSE(cases.empty());
  const Tokenizer& t = bert();
  for (const json& c : cases) {
    const std::string kind = c["kind"];
    const json& input = c["input"];
    std::string diff;
    // Queries and single texts take the same encode call; the kind makes no difference to the
    // tokenizer.
    if (kind == "single" || kind == "query") {
      diff = compare(t, t.encode(input["text"].get<std::string>()), c["expected"]);
    } else if (kind == "pair") {
      diff = compare(t, t.encode(input["text"].get<std::string>(), input["text_pair"].get<std::string>()),
                     c["expected"]);
    } else if (kind == "batch") {
      // The views on the next line point into these strings, so the vector must be a named
      // variable that lives until encode_batch has returned.
      const auto texts = input["texts"].get<std::vector<std::string>>();
      const std::vector<std::string_view> views(texts.begin(), texts.end());
      diff = compare(t, t.encode_batch(views), c["expected"]);
    } else if (kind == "pair_batch") {
      const std::string query = input["text"];
      const auto passages = input["text_pairs"].get<std::vector<std::string>>();
      // One pair per passage, all sharing the same query. Both halves are views, so query and
      // passages have to stay alive and unchanged through the call.
      std::vector<std::pair<std::string_view, std::string_view>> pairs;
      for (const auto& p : passages) pairs.emplace_back(query, p);
      diff = compare(t, t.encode_batch(pairs), c["expected"]);
    } else {
      // A kind this test doesn't know fails by its non-empty text instead of being skipped
      // unnoticed.
      diff = "unknown kind " + kind;
    }
    EXPECT_EQ(diff, "") << "case " << c["name"].get<std::string>();
  }
}

TEST(Tokenizer, TruncatesAtItsMaximumLengthWithTheSpecialTokensKept) {
  // The limit of 8 includes the special tokens: a single text has 8 - 2 = 6 places for its own
  // tokens, a pair 8 - 3 = 5.
  const Tokenizer t = Tokenizer::from_file(DATA / "tokenizer.json", 8);
  EXPECT_EQ(tokens_of(t, t.encode("one two three four five six seven eight").ids),
            "[CLS] one two three four five six [SEP]");
  // Pairs: the longer side gives up tokens first.
  EXPECT_EQ(tokens_of(t, t.encode("one", "two three four five six seven").ids),
            "[CLS] one [SEP] two three four five [SEP]");
  // Both too long: the budget of 5 is halved, the odd token to the longer side.
  EXPECT_EQ(tokens_of(t, t.encode("one two three four five", "six seven eight nine").ids),
            "[CLS] one two three [SEP] six seven [SEP]");
}

// What a chunker needs to cut text by tokens: counts that are the encodings' own, and words cut
// where the tokenizer cuts them, whose counts add up to the whole text's.
TEST(Tokenizer, CountsTokensAndCutsWordsAsItEncodes) {
  const Tokenizer& t = bert();
  // The number of tokens added around a single text, [CLS] and [SEP]. The comparison with encode
  // below relies on it.
  EXPECT_EQ(t.special_tokens(), 2u);
  // Built by a lambda called on the spot so that it can be const. It must be a named variable,
  // since texts holds only a view of it.
  const std::string long_text = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "photosynthesis ";
    return s;
  }();
  const std::vector<std::string_view> texts = {"", "Hello, world!", "naïve café [SEP] x", "東京タワー", long_text};
  const auto counts = t.count_tokens(texts);
  ASSERT_EQ(counts.size(), texts.size());
  // The last text is left out because encode cuts it at the maximum length while count_tokens
  // doesn't, so the sum would not match. The empty text is covered too: a count of 0 against 2
  // ids.
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(counts[i] + 2, t.encode(texts[i]).ids.size()) << i;
  EXPECT_GT(counts.back(), 800u);  // never truncated
  // No length was passed when the shared tokenizer was loaded, and its limit is 512, special
  // tokens included.
  EXPECT_EQ(t.encode(long_text).ids.size(), 512u);

  using Views = std::vector<std::string_view>;
  // Tabs and no-break spaces separate words just as blanks do, and each punctuation mark is a word
  // of its own. The capital H is kept: words come back as written, not in their normalised form.
  EXPECT_EQ(t.split_words("  Hello,world!\tfoo\u00a0bar  "), (Views{"Hello", ",", "world", "!", "foo", "bar"}));
  // Each Chinese character is a word by itself, whereas a run of katakana and hiragana stays
  // together, so the seven characters give three words.
  EXPECT_EQ(t.split_words("東京タワーです"), (Views{"東", "京", "タワーです"}));
  EXPECT_EQ(t.split_words(" \n "), Views{});
  const std::string mixed = "Im Jahr 1998 wurde das Gebäude (Nr. 7) an 東京 verkauft.";
  // A mix of digits, punctuation, an accent and Chinese characters. If splitting cut at other
  // places than encoding does, the summed counts of the words could differ from the count of the
  // whole.
  const auto words = t.split_words(mixed);
  std::size_t sum = 0;
  for (auto n : t.count_tokens(words)) sum += n;
  // count_tokens works on a list of texts, so the single text is wrapped in an array of one.
  const std::string_view whole[] = {mixed};
  EXPECT_EQ(sum, t.count_tokens(whole)[0]);
}

TEST(Tokenizer, PadsABatchOnlyToItsLongestRow) {
  const Tokenizer& t = bert();
  // With [CLS] and [SEP] the rows have 4 and 3 tokens. The width becomes 4, far below the maximum
  // of 512, and only the second row gets a padding place.
  const std::vector<std::string_view> texts = {"a b", "a"};
  const EncodedBatch b = t.encode_batch(texts);
  EXPECT_EQ(b.rows, 2u);
  EXPECT_EQ(b.cols, 4u);
  EXPECT_EQ(b.attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 1, 0}));
  // Position 7 is row 1, column 3 (1 * 4 + 3), the one padding place. It holds id 0 and has mask
  // 0.
  EXPECT_EQ(b.ids[7], 0);
  // The element type of the empty span tells encode_batch that single texts are meant, not pairs.
  // No texts is valid input and gives zero rows, not an error.
  const EncodedBatch empty = t.encode_batch(std::span<const std::string_view>());
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_TRUE(empty.ids.empty());
}

TEST(Tokenizer, ReadsInvalidUtf8AsReplacementCharactersThatCleaningDrops) {
  const Tokenizer& t = bert();
  // Three kinds of damage: a lead byte followed by a blank instead of its continuation, two bytes
  // that never occur in UTF-8, and a three-byte sequence cut short at the end of the text. The
  // blank after the first must survive, or "caf" and "ok" would merge into one word.
  EXPECT_EQ(t.encode("caf\xC3 \xFF\xFEok\xE2\x82").ids, t.encode("caf ok").ids);
}

// --- Files it cannot use -------------------------------------------------------------------

// A small but complete tokenizer.json; the table below breaks one thing at a time.
json small_tokenizer() {
  // Each call parses afresh and returns its own copy, so a test can edit the result without
  // affecting others. The pair template leaves out [CLS] and the final [SEP], unlike the usual
  // BERT layout, so a tokenizer that ignored the file's template would give different ids.
  return json::parse(R"({
    "version": "1.0",
    "added_tokens": [
      {"id": 0, "content": "[UNK]", "special": true, "normalized": false},
      {"id": 1, "content": "[CLS]", "special": true, "normalized": false},
      {"id": 2, "content": "[SEP]", "special": true, "normalized": false}],
    "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                   "strip_accents": null, "lowercase": true},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": {"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
      "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
               {"Sequence": {"id": "B", "type_id": 1}}],
      "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [1], "tokens": ["[CLS]"]},
                         "[SEP]": {"id": "[SEP]", "ids": [2], "tokens": ["[SEP]"]}}},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 6,
              "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "un": 3, "##able": 4, "able": 5, "cafe": 6}}
  })");
}

TEST(Tokenizer, ReadsASmallFileWithTypedModelAndItsOwnTemplate) {
  const Tokenizer t = Tokenizer::from_json(small_tokenizer().dump());
  EXPECT_EQ(t.vocab_size(), 7u);
  // "Unable" becomes "unable", which at 6 characters is just within the limit and splits into "un"
  // (3) and "##able" (4). "CAFÉ" loses its case and its accent and is found as "cafe" (6). [CLS]
  // and [SEP] add the 1 and the 2.
  EXPECT_EQ(t.encode("Unable CAFÉ").ids, (std::vector<std::int64_t>{1, 3, 4, 6, 2}));
  EXPECT_EQ(t.encode("unables").ids, (std::vector<std::int64_t>{1, 0, 2}));   // 7 chars > 6
  // At the start of a word "able" is id 5; the continuation form "##able" has id 4. The pair
  // template then gives A, [SEP], B: 5, 2, 3.
  EXPECT_EQ(t.encode("able", "un").ids, (std::vector<std::int64_t>{5, 2, 3}));
  EXPECT_EQ(t.encode("able", "un").type_ids, (std::vector<std::int64_t>{0, 0, 1}));
}

// Settings the BERT file doesn't use, one variant of the small file each.
TEST(Tokenizer, FollowsTheOtherSettingsOfTheFile) {
  // Each case edits the small file, encodes one text or pair and lists the ids it must produce.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string text;
    std::string pair;  // "-": a single text
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;  // empty: not checked
  };
  // Ids continue after the small file's 0 to 6. The entry for i followed by a combining dot (11)
  // is separate from plain i (10), so the accent cases can tell the two apart.
  const json vocab_extra = {{"x", 7}, {"y", 8}, {"<mark>", 9}, {"i", 10}, {"i\u0307", 11}, {"ı", 12}};
  // Wraps an edit so that the extra vocabulary goes in first. The wrapper copies the edit but only
  // refers to vocab_extra, which must therefore outlive the cases.
  auto with = [&](std::function<void(json&)> edit) {
    return [&vocab_extra, edit](json& j) {
      j["model"]["vocab"].update(vocab_extra);
      edit(j);
    };
  };
  const std::vector<Case> cases = {
      {"older post-processor", with([](json& j) {
         // This processor names only the two special tokens and no template, so the layout is
         // fixed: [CLS] x [SEP] y [SEP], with type 1 from y onwards.
         j["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 2}}, {"cls", {"[CLS]", 1}}};
       }),
       "x", "y", {1, 7, 2, 8, 2}, {0, 0, 0, 1, 1}},
      {"no post-processor", with([](json& j) { j["post_processor"] = nullptr; }), "x", "y", {7, 8}, {0, 1}},
      {"no normaliser: case kept", with([](json& j) { j["normalizer"] = nullptr; }), "X x", "-", {1, 0, 7, 2}, {}},
      {"no pre-tokenizer: the text is one word", with([](json& j) { j["pre_tokenizer"] = nullptr; }),
       "x x", "-", {1, 0, 2}, {}},
      {"lower case without stripping accents keeps İ as i and a dot", with([](json& j) {
         j["normalizer"]["strip_accents"] = false;
       }),
       "\u0130 I", "-", {1, 11, 10, 2}, {}},
      {"accents stripped without lower case", with([](json& j) {
         // Stripping the dot from U+0130 leaves a capital I. That is not in the vocabulary, so the
         // word becomes [UNK], id 0.
         j["normalizer"]["lowercase"] = false;
         j["normalizer"]["strip_accents"] = true;
       }),
       "\u0130", "-", {1, 0, 2}, {}},
      {"added token matched after normalising", with([](json& j) {
         // The token's own content is normalised as well: "<MARK>" is looked for as "<mark>" in
         // the lower-cased text, so both spellings in the input match.
         j["added_tokens"].push_back({{"id", 9}, {"content", "<MARK>"}, {"special", false}, {"normalized", true}});
       }),
       "x<mark>y <Mark>", "-", {1, 7, 9, 8, 9, 2}, {}},
      {"raw added token is case-sensitive", with([](json& j) {
         // This token is matched in the text before lower-casing, so only the exact capitals
         // count. The x and y around it are still normalised and looked up as usual.
         j["added_tokens"].push_back({{"id", 9}, {"content", "<MARK>"}, {"special", true}, {"normalized", false}});
       }),
       "x<MARK>y", "-", {1, 7, 9, 8, 2}, {}},
      {"lstrip and rstrip take the blanks around an added token", with([](json& j) {
         j["added_tokens"].push_back({{"id", 9}, {"content", "<mark>"}, {"lstrip", true}, {"rstrip", true},
                                      {"special", true}, {"normalized", false}});
         // With no pre-tokenizer, blanks left beside the token would belong to the neighbouring
         // words, and "x  " is not in the vocabulary. Getting 7 and 8 shows that the token took
         // the blanks on both sides.
         j["pre_tokenizer"] = nullptr;
       }),
       "x  <mark>  y", "-", {1, 7, 9, 8, 2}, {}},
  };
  for (const auto& c : cases) {
    json j = small_tokenizer();
    c.edit(j);
    const Tokenizer t = Tokenizer::from_json(j.dump());
    // The dash is a marker, not text. It selects the one-text overload and so the single template.
    const Encoding e = c.pair == "-" ? t.encode(c.text) : t.encode(c.text, c.pair);
    EXPECT_EQ(e.ids, c.ids) << c.name;
    if (!c.type_ids.empty()) {
      EXPECT_EQ(e.type_ids, c.type_ids) << c.name;
    }
  }
}

TEST(Tokenizer, RejectsFilesItCannotUseWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    Kind kind;
  };
  // Each edit breaks one thing in a file that otherwise loads, so the kind reported belongs to
  // that edit. Well-formed files of another design are unsupported, while contradictory or wrongly
  // typed contents are invalid. A model without a type is judged by its shape: merges or a list
  // vocabulary mark it as another model. The huge id, 2 to the power of 40, doesn't fit in 32
  // bits.
  const std::vector<Case> cases = {
      {"no model", [](json& j) { j.erase("model"); }, Kind::invalid},
      {"model of another type", [](json& j) { j["model"]["type"] = "BPE"; }, Kind::unsupported},
      {"untyped model with merges", [](json& j) { j["model"].erase("type"); j["model"]["merges"] = json::array(); }, Kind::unsupported},
      {"untyped model with a list vocabulary", [](json& j) { j["model"].erase("type"); j["model"]["vocab"] = json::array({json::array({"a", 0.5})}); }, Kind::unsupported},
      {"no vocabulary", [](json& j) { j["model"].erase("vocab"); }, Kind::missing_vocab},
      {"empty vocabulary", [](json& j) { j["model"]["vocab"] = json::object(); }, Kind::missing_vocab},
      {"vocabulary of strings", [](json& j) { j["model"]["vocab"]["un"] = "3"; }, Kind::invalid},
      {"negative id", [](json& j) { j["model"]["vocab"]["un"] = -3; }, Kind::invalid},
      {"huge id", [](json& j) { j["model"]["vocab"]["un"] = 1LL << 40; }, Kind::invalid},
      {"unknown token not in the vocabulary", [](json& j) { j["model"]["unk_token"] = "<unk>"; }, Kind::missing_unk_token},
      {"other normaliser", [](json& j) { j["normalizer"] = {{"type", "NFKC"}}; }, Kind::unsupported},
      {"other pre-tokenizer", [](json& j) { j["pre_tokenizer"] = {{"type", "ByteLevel"}}; }, Kind::unsupported},
      {"other post-processor", [](json& j) { j["post_processor"] = {{"type", "RobertaProcessing"}}; }, Kind::unsupported},
      {"template with an unknown special token", [](json& j) { j["post_processor"]["single"][0]["SpecialToken"]["id"] = "[BOS]"; }, Kind::invalid},
      {"single template naming B", [](json& j) { j["post_processor"]["single"][1]["Sequence"]["id"] = "B"; }, Kind::invalid},
      {"pair template without B", [](json& j) { j["post_processor"]["pair"].erase(2); }, Kind::invalid},
      {"lower-case flag not a boolean", [](json& j) { j["normalizer"]["lowercase"] = "yes"; }, Kind::invalid},
      {"added token without an id", [](json& j) { j["added_tokens"][0].erase("id"); }, Kind::invalid},
      {"added tokens not a list", [](json& j) { j["added_tokens"] = json::object(); }, Kind::invalid},
      {"top level a list", [](json& j) { j = json::array(); }, Kind::invalid},
  };
  for (const auto& c : cases) {
    json j = small_tokenizer();
    c.edit(j);
    try {
      Tokenizer::from_json(j.dump());
      // Reached only when loading succeeded. ADD_FAILURE records that and goes on, where FAIL
      // would leave the test and skip the remaining cases.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
}

TEST(Tokenizer, RejectsFilesThatAreMissingOrNotJson) {
  bracken::testing::TempDir dir;
  // The name doubles as the file name inside the temporary directory.
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    Kind kind;
  } cases[] = {
      {"missing", nullptr, Kind::unreadable},
      {"empty", "", Kind::not_json},
      {"html", "<html><body>Not found</body></html>", Kind::not_json},
      {"truncated", R"({"model": {"vocab": {"a": 1)", Kind::not_json},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / c.name;
    // The null case writes nothing, whereas the empty string creates a file of zero bytes; that
    // difference separates unreadable from not_json. The stream is a temporary, so the file is
    // flushed and closed before from_file opens it.
    if (c.content != nullptr) std::ofstream(path) << c.content;
    try {
      Tokenizer::from_file(path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      // The message has to name the path, so that a user can tell which file to replace.
      EXPECT_THAT(std::string(e.what()), HasSubstr(path.string())) << e.what();
    }
  }
  try {
    // A directory exists, and on Linux opening it for reading can even succeed, with only the read
    // failing. It must still count as unreadable and not as an empty file.
    Tokenizer::from_file(dir.path());
    ADD_FAILURE() << "a directory loaded";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.kind(), Kind::unreadable);
  }
}

}  // namespace
}  // namespace bracken::semantic
