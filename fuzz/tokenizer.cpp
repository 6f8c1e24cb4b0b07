// The WordPiece tokenizer over the model's own vocabulary (tests/data/models/tokenizer.json),
// on any bytes: search queries reach it as typed, page chunks as stored.
// Input: a first byte choosing the call, then the text(s), split at NUL bytes:
//   0: one text;  1: a pair (first NUL splits);  2: a batch of up to 8 texts.
// Properties: encoding ends (libFuzzer's time-out judges it); ids lie within the vocabulary;
// no encoding is longer than the maximum; the template's special tokens are always there, at
// both ends; masks and segment ids have the encoding's length and their expected values;
// invalid UTF-8 reads as its sanitised form; a shorter maximum keeps a prefix of the longer
// encoding's tokens; a batch is its texts' encodings, padded.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "semantic/tokenizer.hpp"
#include "util/text.hpp"

namespace {

using bracken::semantic::Encoding;
using bracken::semantic::Tokenizer;
namespace fuzz = bracken::fuzz;

constexpr std::size_t SHORT_MAX = 8;

std::unique_ptr<Tokenizer> full, cut;  // the model's maximum (512) and a short one
std::int64_t cls = -1, sep = -1;

void check_ids(const Tokenizer& t, const Encoding& e, std::size_t segments) {
  FUZZ_CHECK(e.ids.size() <= t.max_length(), "an encoding over the maximum");
  FUZZ_CHECK(e.ids.size() >= 1 + segments, "special tokens missing");
  FUZZ_CHECK(e.attention_mask.size() == e.ids.size() && e.type_ids.size() == e.ids.size(), "lengths differ");
  for (const auto id : e.ids) {
    FUZZ_CHECK(id >= 0 && static_cast<std::size_t>(id) < t.vocab_size(), "an id outside the vocabulary");
    FUZZ_CHECK(!t.id_to_token(id).empty(), "an id without a token");
  }
  FUZZ_CHECK(e.ids.front() == cls && e.ids.back() == sep, "not wrapped in the template's tokens");
  FUZZ_CHECK(std::all_of(e.attention_mask.begin(), e.attention_mask.end(), [](auto m) { return m == 1; }),
             "a masked token in an unpadded encoding");
  FUZZ_CHECK(std::is_sorted(e.type_ids.begin(), e.type_ids.end()), "segment ids out of order");
  FUZZ_CHECK(e.type_ids.front() == 0 && e.type_ids.back() == static_cast<std::int64_t>(segments) - 1,
             "segment ids of the wrong range");
  FUZZ_CHECK(std::count(e.ids.begin(), e.ids.end(), sep) >= static_cast<std::ptrdiff_t>(segments),
             "a segment without its separator");
}

// Content tokens of a single text's encoding (without the leading and trailing special token).
std::vector<std::int64_t> content(const Encoding& e) { return {e.ids.begin() + 1, e.ids.end() - 1}; }

void single(std::string_view text) {
  const Encoding e = full->encode(text);
  check_ids(*full, e, 1);
  FUZZ_CHECK(full->encode(bracken::util::utf8_sanitize(text)).ids == e.ids, "invalid UTF-8 not read as sanitised");
  const Encoding s = cut->encode(text);
  check_ids(*cut, s, 1);
  const auto long_content = content(e), short_content = content(s);
  FUZZ_CHECK(short_content.size() <= long_content.size(), "a shorter maximum gave more tokens");
  FUZZ_CHECK(std::equal(short_content.begin(), short_content.end(), long_content.begin()),
             "a shorter maximum is not a prefix of the longer");
  if (e.ids.size() < full->max_length())  // nothing cut from the long one
    FUZZ_CHECK(short_content.size() == std::min(long_content.size(), SHORT_MAX - 2), "truncated too much");
}

void pair(std::string_view a, std::string_view b) {
  const Encoding e = full->encode(a, b);
  check_ids(*full, e, 2);
  const Encoding s = cut->encode(a, b);
  check_ids(*cut, s, 2);
  FUZZ_CHECK(s.ids.size() <= e.ids.size(), "a shorter maximum gave more tokens");
  // Nothing lost when the pair fits: its two sides are the single texts' tokens.
  const auto ca = content(full->encode(a)), cb = content(full->encode(b));
  if (ca.size() + cb.size() + 3 <= full->max_length()) {
    std::vector<std::int64_t> want{cls};
    want.insert(want.end(), ca.begin(), ca.end());
    want.push_back(sep);
    want.insert(want.end(), cb.begin(), cb.end());
    want.push_back(sep);
    FUZZ_CHECK(e.ids == want, "a pair that is not its two texts");
  }
}

void batch(const std::vector<std::string_view>& texts) {
  const auto b = full->encode_batch(texts);
  FUZZ_CHECK(b.rows == texts.size(), "rows");
  FUZZ_CHECK(b.ids.size() == b.rows * b.cols && b.attention_mask.size() == b.ids.size() &&
                 b.type_ids.size() == b.ids.size(),
             "batch arrays of the wrong size");
  std::size_t longest = 0;
  for (std::size_t r = 0; r < texts.size(); ++r) {
    const Encoding one = full->encode(texts[r]);
    longest = std::max(longest, one.ids.size());
    FUZZ_CHECK(one.ids.size() <= b.cols, "a row longer than the batch");
    for (std::size_t c = 0; c < b.cols; ++c) {
      const std::size_t at = r * b.cols + c;
      const bool real = c < one.ids.size();
      FUZZ_CHECK(b.ids[at] == (real ? one.ids[c] : 0), "a batch row that is not its text's encoding");
      FUZZ_CHECK(b.attention_mask[at] == (real ? 1 : 0) && b.type_ids[at] == 0, "mask or type of a batch row");
    }
  }
  FUZZ_CHECK(b.cols == longest, "padded past the longest encoding");
}

std::vector<std::string_view> split_all(std::string_view input, std::size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    const auto [head, tail] = fuzz::split_at_nul(input);
    if (head.size() == input.size()) break;
    parts.push_back(head);
    input = tail;
  }
  parts.push_back(input);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string path = std::string(BRACKEN_SOURCE_DIR) + "/tests/data/models/tokenizer.json";
  full = std::make_unique<Tokenizer>(Tokenizer::from_file(path));
  cut = std::make_unique<Tokenizer>(Tokenizer::from_file(path, SHORT_MAX));
  const Encoding empty = full->encode("");
  FUZZ_CHECK(empty.ids.size() == 2, "the empty text is not two special tokens");
  cls = empty.ids[0];
  sep = empty.ids[1];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: single(rest); break;
    case 1: {
      const auto [a, b] = fuzz::split_at_nul(rest);
      pair(a, b);
      break;
    }
    default: batch(split_all(rest, 8)); break;
  }
  return 0;
}
