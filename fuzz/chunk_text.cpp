// Chunking a page's title and text for the embedding model. Input: title NUL body.
// Properties: chunking ends (libFuzzer's time-out judges it); every chunk is valid UTF-8 when
// the text is; no chunk holds more words than the model's budget, unless the title alone leaves
// less than the 50-word minimum; at most one chunk per word of text, plus one for the title.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "semantic/embed.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bracken;
  const auto [raw_title, raw_body] = fuzz::split_at_nul(fuzz::as_text(data, size));
  // Stored titles and texts are valid UTF-8 (extraction repairs them); the title has no NUL.
  const std::string title = util::utf8_sanitize(raw_title);
  const std::string body = util::utf8_sanitize(raw_body);
  const auto chunks = semantic::chunk_text(title, body);

  const std::size_t title_words = title.empty() ? 0 : util::unicode_split(title + ":").size();
  const std::size_t body_words = util::unicode_split(body).size();
  const std::size_t most_words = std::max<std::size_t>(semantic::MAX_TOKENS, title_words + 50);
  FUZZ_CHECK(chunks.size() <= body_words + 1, "more chunks than words");
  for (const std::string& chunk : chunks) {
    FUZZ_CHECK(fuzz::valid_utf8(chunk), chunk);
    FUZZ_CHECK(util::unicode_split(chunk).size() <= most_words, "a chunk over the word budget");
  }
  return 0;
}
