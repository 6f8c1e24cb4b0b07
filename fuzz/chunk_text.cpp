// Chunking a page's title and text for the embedding model, budgeted by the model's own
// tokenizer (tests/data/models/tokenizer.json). Input: title NUL body.
// Properties: chunking ends (libFuzzer's time-out judges it); every chunk is valid UTF-8 when
// the text is; the model reads every chunk whole (its tokens and the two special ones fit in
// MAX_TOKENS), unless the page's one chunk is its title alone; no more chunks than the words the
// tokenizer cuts the text into, plus one for the title.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "semantic/embed.hpp"
#include "semantic/tokenizer.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bracken;
  static const auto tokenizer = semantic::Tokenizer::from_file(
      std::string(BRACKEN_SOURCE_DIR) + "/tests/data/models/tokenizer.json", semantic::MAX_TOKENS);
  const auto [raw_title, raw_body] = fuzz::split_at_nul(fuzz::as_text(data, size));
  // Stored titles and texts are valid UTF-8 (extraction repairs them); the title has no NUL.
  const std::string title = util::utf8_sanitize(raw_title);
  const std::string body = util::utf8_sanitize(raw_body);
  const auto chunks = semantic::chunk_text(title, body, tokenizer);

  FUZZ_CHECK(chunks.size() <= tokenizer.split_words(body).size() + 1, "more chunks than words");
  if (chunks.size() == 1 && chunks[0] == title) return 0;
  const auto tokens = tokenizer.count_tokens(std::vector<std::string_view>(chunks.begin(), chunks.end()));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    FUZZ_CHECK(fuzz::valid_utf8(chunks[i]), chunks[i]);
    FUZZ_CHECK(tokens[i] + tokenizer.special_tokens() <= semantic::MAX_TOKENS, "a chunk the model cuts: " + chunks[i]);
  }
  return 0;
}
