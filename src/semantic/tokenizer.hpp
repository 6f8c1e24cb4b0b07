// WordPiece tokenizer read from a tokenizer.json file (the BERT family: BertNormalizer,
// BertPreTokenizer, WordPiece, TemplateProcessing). It turns texts, and pairs of texts for a
// cross-encoder, into the token ids, attention masks and segment (type) ids that the models take.
//
// Contract:
//  - Every encoding is truncated to max_length tokens, special tokens included; for a pair the
//    longer side loses tokens first. Truncation cuts content only: the special tokens of the
//    template are always there.
//    The file's own "truncation" and "padding" settings are not read: the caller's rule holds.
//  - A batch is padded on the right to its longest encoding with id 0, type id 0 and mask 0; a
//    single encoding is never padded.
//  - Texts are UTF-8; a byte that is not part of valid UTF-8 reads as U+FFFD (which the cleaning
//    step of the normaliser then drops).
//  - A loaded Tokenizer is immutable: share it between threads freely.
//  - A file it cannot use gives a TokenizerError whose kind() says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bracken::semantic {

class TokenizerError : public std::runtime_error {
 public:
  enum class Kind {
    unreadable,         // missing, a directory, no permission
    not_json,           // not parseable as JSON
    unsupported,        // a model, normaliser, pre-tokenizer or post-processor we don't implement
    missing_vocab,      // no vocabulary, or an empty one
    missing_unk_token,  // the unknown token is not in the vocabulary
    invalid,            // JSON of the wrong shape: missing fields, wrong types, bad ids
  };
  TokenizerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One encoded text or pair, as the models take it (int64, as ONNX models want their inputs).
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::int64_t> type_ids;
};

// A padded batch, row-major: rows × cols in each array.
struct EncodedBatch {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::int64_t> type_ids;
};

class Tokenizer {
 public:
  static constexpr std::size_t DEFAULT_MAX_LENGTH = 512;

  // Throws TokenizerError.
  static Tokenizer from_file(const std::filesystem::path& path,
                             std::size_t max_length = DEFAULT_MAX_LENGTH);
  static Tokenizer from_json(std::string_view json, std::size_t max_length = DEFAULT_MAX_LENGTH);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  Encoding encode(std::string_view text) const;
  Encoding encode(std::string_view text, std::string_view text_pair) const;

  EncodedBatch encode_batch(std::span<const std::string_view> texts) const;
  EncodedBatch encode_batch(std::span<const std::pair<std::string_view, std::string_view>> pairs) const;
  // Pads encodings made one at a time to the longest of them.
  static EncodedBatch pad(std::span<const Encoding> encodings);

  std::size_t max_length() const;
  // The special tokens the template puts around one text (2 for BERT's [CLS] and [SEP]).
  std::size_t special_tokens() const;

  // For cutting long texts by what the model reads. Neither truncates.
  // The content tokens (special tokens left out) of each text, each tokenised on its own.
  std::vector<std::size_t> count_tokens(std::span<const std::string_view> texts) const;
  // text cut where the tokenizer cuts words anyway: at white space (dropped), and before and
  // after every punctuation character and CJK ideograph. Views into text, in order; between
  // two of them lies only white space. Without a pre-tokenizer: text whole (if not empty).
  std::vector<std::string_view> split_words(std::string_view text) const;
  std::size_t vocab_size() const;
  // The token for an id ("" when no token has it), for messages and debugging.
  std::string_view id_to_token(std::int64_t id) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  static Tokenizer parse(std::string_view text, std::size_t max_length, const std::string& source);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bracken::semantic
