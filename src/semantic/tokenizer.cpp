// The pipeline, per text: decode UTF-8 to code points; split off the added tokens that match
// the raw text ([CLS], [SEP], ... written by the user); normalise each remaining piece (clean,
// isolate CJK ideographs, strip accents, lower-case); split off added tokens that match the
// normalised text; split into words at white space and punctuation; cut every word into
// WordPiece pieces; then truncate and wrap the pieces in the template's special tokens.
//
// Every step works in scratch buffers that live for a whole call (one text or one batch), so
// the per-character loops don't allocate.
#include "semantic/tokenizer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>

#include "util/unicode.hpp"

namespace bracken::semantic {

namespace {

using json = nlohmann::json;
using Kind = TokenizerError::Kind;

// The message carries no file name: Tokenizer::parse catches the error on its way out and puts the
// source in front.
[[noreturn]] void fail(Kind kind, const std::string& message) {
  throw TokenizerError(kind, message);
}

// --- UTF-8 ---------------------------------------------------------------------------------

// Decodes text into code points; a byte that does not start a valid sequence reads as U+FFFD.
void decode_utf8(std::string_view text, std::u32string& out) {
  // Clearing keeps the capacity, so a buffer reused over a batch stops allocating once it has held
  // the longest text.
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // len stays 0 for a byte that can't lead a sequence: a stray continuation byte, C0 and C1
    // (which could start nothing but overlong forms) and F5 to FF.
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // The length test comes first, so the loop below can't read past the end when the text stops
    // in mid-sequence.
    bool ok = len != 0 && i + len <= n;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 and then to
    // 0x20AC, the euro sign.
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Well-formed bytes may still encode no valid character: E0 80 80 gives 0, below the 0x800
    // that three bytes must reach, and ED A0 80 gives the surrogate D800.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // One byte is skipped, not the whole failed sequence, so decoding picks up again at the next
      // possible lead byte. A text ending in E2 82 yields two U+FFFD.
      out.push_back(0xFFFD);
      ++i;
    }
  }
}


std::u32string to_u32(std::string_view text) {
  std::u32string out;
  decode_utf8(text, out);
  return out;
}

// --- Character classes ---------------------------------------------------------------------

utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// The White_Space property: the ASCII blanks and controls \t..\r, NEL, NBSP and the Unicode
// spaces and separators.
bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces from U+2000 to U+200A. The zero-width space U+200B lies just
      // outside it and goes in cleaning as a format character.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Removed by cleaning: controls other than \t \n \r, format characters (zero-width spaces and
// joiners, bidi marks, soft hyphen, BOM), private use, surrogates, NUL and U+FFFD.
// Unassigned code points are kept (they become [UNK]).
bool is_removed_by_cleaning(char32_t c) {
  // ASCII is settled without a utf8proc lookup. \v and \f count as removed here although
  // is_whitespace accepts them, so the order of the two tests in Normalizer::apply matters.
  if (c < 0x80) return c != '\t' && c != '\n' && c != '\r' && (c < 0x20 || c == 0x7F);
  // decode_utf8 writes U+FFFD for an invalid byte, so with cleaning on such bytes vanish and the
  // characters on either side of them join into one word.
  if (c == 0xFFFD) return true;
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

// CJK Unified Ideographs and their extensions, and the compatibility ideographs.
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// All printable ASCII that is not a letter or digit counts (so $ + < = > ^ ` | ~ do), but
// outside ASCII only the Unicode punctuation categories: symbols such as € or ∞ stay in words.
bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  const auto cat = category(c);
  // Relies on utf8proc numbering its punctuation categories in one unbroken run, from PC
  // (connector) to PO (other).
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

// --- Normaliser ----------------------------------------------------------------------------

struct Normalizer {
  // Set by Impl::load when the JSON has a normaliser. While it is false, apply copies its input
  // unchanged and the four switches below have no effect.
  bool present = false;
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;

  // in → out (out is cleared). tmp is scratch.
  void apply(std::u32string_view in, std::u32string& out, std::u32string& tmp) const {
    // in must not view out or tmp, since both are overwritten while in is still being read.
    // tokenize keeps to this by passing a view of Work::raw.
    out.clear();
    if (!present) {
      out.assign(in);
      return;
    }
    // Cleaning and CJK isolation, char by char.
    std::u32string& stage = strip_accents ? tmp : out;
    // With accents kept, stage is out itself and this pass already writes the result. Otherwise it
    // fills tmp, and the decomposition below reads tmp and writes out.
    stage.clear();
    for (char32_t c : in) {
      if (clean_text) {
        // Removal is tested before white space, so a control that is both, such as \v or U+0085,
        // disappears instead of becoming a space: "a", \v, "b" gives "ab".
        if (c == 0 || is_removed_by_cleaning(c)) continue;
        if (is_whitespace(c)) c = ' ';
      }
      // The spaces around an ideograph make pre_tokenize see it as a word of its own. The
      // comparison with 0x3400, the lowest ideograph in is_chinese, spares most other text the
      // range tests.
      if (handle_chinese_chars && c >= 0x3400 && is_chinese(c)) {
        stage.push_back(' ');
        stage.push_back(c);
        stage.push_back(' ');
      } else {
        stage.push_back(c);
      }
    }
    if (strip_accents) {
      // NFD (canonical decomposition, then canonical order of combining marks), then drop the
      // nonspacing marks. The order must be settled before the marks go, as a spacing mark with
      // a combining class may move past a nonspacing one.
      std::size_t run_start = 0;  // first mark of the current run of combining marks in out
      for (char32_t c : stage) {
        if (c < 0x80) {
          out.push_back(c);
          // A base character ends the run of marks. Marks that follow are sorted among themselves
          // and can't move back past it.
          run_start = out.size();
          continue;
        }
        utf8proc_int32_t buf[8];
        int boundclass = 0;
        // Gives the full canonical decomposition, so é becomes e and U+0301. Nothing composes the
        // text again later: a Hangul syllable stays split into its jamo, and vocabulary entries
        // match in that form.
        auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8,
                                         UTF8PROC_DECOMPOSE, &boundclass);
        if (n < 0 || n > 8) {  // never for canonical decompositions, which are at most 4 long
          buf[0] = static_cast<utf8proc_int32_t>(c);
          n = 1;
        }
        for (utf8proc_ssize_t k = 0; k < n; ++k) {
          const char32_t d = static_cast<char32_t>(buf[k]);
          const auto ccc = utf8proc_get_property(buf[k])->combining_class;
          // Combining class 0 means a character that takes no part in reordering. It goes at the
          // end and starts a new run, just as ASCII does above.
          if (ccc == 0) {
            out.push_back(d);
            run_start = out.size();
            continue;
          }
          // Stable insertion by combining class within the run.
          std::size_t pos = out.size();
          // The comparison is strict, so marks of equal class keep their order. After a mark of
          // class 230, one of class 220 is inserted in front of it, while a second 230 stays
          // behind.
          while (pos > run_start &&
                 utf8proc_get_property(static_cast<utf8proc_int32_t>(out[pos - 1]))
                         ->combining_class > ccc) {
            --pos;
          }
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), d);
        }
      }
      // Compacts out in place. w can't overtake the reading position, so no character is
      // overwritten before it has been read.
      std::size_t w = 0;
      for (char32_t c : out) {
        if (c >= 0x80 && category(c) == UTF8PROC_CATEGORY_MN) continue;
        out[w++] = c;
      }
      out.resize(w);
    }
    if (lowercase) {
      // Char by char, with no context: final sigma is σ. The one mapping to two code points
      // (İ → i + combining dot) is kept whole.
      std::size_t n = out.size();
      // Runs after accents are stripped. n is held apart from out.size() and must grow with the
      // insertion below, or the last character would be left in upper case.
      for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = out[i];
        if (c < 0x80) {
          if (c >= 'A' && c <= 'Z') out[i] = c + 32;
        } else if (c == 0x130) {
          out[i] = 'i';
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, char32_t{0x307});
          // Steps over the combining dot just inserted, so that the loop goes on with the
          // character that followed İ.
          ++i;
          ++n;
        } else {
          out[i] = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
        }
      }
    }
  }
};

// --- Added tokens --------------------------------------------------------------------------

struct AddedToken {
  std::u32string content;  // as matched: raw, or normalised for normalised tokens
  std::int64_t id = 0;
  // Whether a match also swallows the white space before it (lstrip) or after it (rstrip). White
  // space taken this way is not handed on as text.
  bool lstrip = false;
  bool rstrip = false;
};

// Finds added tokens in text: the leftmost match, the longest of those starting there.
class Matcher {
 public:
  void add(AddedToken token) {
    // Normalising can leave a token with no characters. An empty token would match at every
    // position without moving split forward, and front() needs at least one character.
    if (token.content.empty()) return;
    const char32_t first = token.content.front();
    // Remembers first characters so that split can rule out most positions without trying the
    // tokens. Duplicates in other_first_ do no harm, as it is searched for presence alone.
    if (first < 128) {
      ascii_first_.set(first);
    } else {
      other_first_.push_back(first);
    }
    tokens_.push_back(std::move(token));
  }
  bool empty() const { return tokens_.empty(); }

  // Calls on_text and on_token in text order, so ids appended by the callbacks come out in order
  // too. Text is passed in non-empty stretches that view the argument, which must therefore stay
  // unchanged until split returns.
  template <class OnText, class OnToken>
  void split(std::u32string_view text, OnText&& on_text, OnToken&& on_token) const {
    // Start of the text not yet handed out: everything before it has gone to a callback or was
    // swallowed by a token.
    std::size_t seg_start = 0;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    while (pos < n) {
      const char32_t c = text[pos];
      const bool maybe = c < 128 ? ascii_first_.test(c)
                                 : std::find(other_first_.begin(), other_first_.end(), c) !=
                                       other_first_.end();
      const AddedToken* best = nullptr;
      if (maybe) {
        const std::u32string_view rest = text.substr(pos);
        for (const auto& t : tokens_) {
          // Strictly longer wins, so of two tokens with the same content the one added first is
          // used.
          if ((best == nullptr || t.content.size() > best->content.size()) &&
              rest.starts_with(t.content)) {
            best = &t;
          }
        }
      }
      if (best == nullptr) {
        ++pos;
        continue;
      }
      std::size_t start = pos;
      std::size_t end = pos + best->content.size();
      // The left strip stops at seg_start, so it can't reach back into the previous match.
      if (best->lstrip) {
        while (start > seg_start && is_whitespace(text[start - 1])) --start;
      }
      if (best->rstrip) {
        while (end < n && is_whitespace(text[end])) ++end;
      }
      if (start > seg_start) on_text(text.substr(seg_start, start - seg_start));
      on_token(best->id);
      // The search resumes behind the match and its stripped blanks, so matches don't overlap. end
      // lies at least one character past pos because add refuses empty tokens.
      seg_start = pos = end;
    }
    if (seg_start < n) on_text(text.substr(seg_start));
  }

 private:
  std::vector<AddedToken> tokens_;
  std::bitset<128> ascii_first_;
  std::vector<char32_t> other_first_;
};

// --- Vocabulary ----------------------------------------------------------------------------

struct StringHash {
  using is_transparent = void;
  // Together with is_transparent and std::equal_to<> this lets word_piece look up a string_view
  // directly, without building a std::string for each candidate.
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using Vocab = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

// --- Template ------------------------------------------------------------------------------

struct Piece {
  int sequence = -1;  // 0 for A, 1 for B, -1 for special tokens
  // The ids of a special token. Left empty for a sequence, whose ids assemble takes from the
  // encoded text.
  std::vector<std::int64_t> ids;
  std::int64_t type_id = 0;
};

// The order of ids in a finished encoding. The encode methods subtract added from max_length
// before cutting the text, so it must equal the number of ids in the special pieces.
struct Template {
  std::vector<Piece> pieces;
  std::size_t added = 0;  // number of special token ids
};

// --- JSON helpers --------------------------------------------------------------------------

bool get_bool(const json& obj, const char* key, bool fallback) {
  // A key that is absent and a key set to null both give the fallback. A value of another type is
  // an error and is not converted.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail(Kind::invalid, std::string("\"") + key + "\" is not true or false");
  return it->get<bool>();
}

std::string get_string(const json& obj, const char* key, const char* fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail(Kind::invalid, std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// Upper bound for token ids and for template type ids, although both are stored in 64 bits.
constexpr std::int64_t MAX_ID = INT32_MAX;

std::int64_t get_id(const json& value, const std::string& what) {
  if (!value.is_number_integer()) fail(Kind::invalid, what + ": id is not an integer");
  // An unsigned JSON number too large for int64_t turns negative here, so the range test below
  // refuses it as well.
  const auto id = value.get<std::int64_t>();
  if (id < 0 || id > MAX_ID) fail(Kind::invalid, what + ": id " + std::to_string(id) + " out of range");
  return id;
}

// A component without a "type" gives an empty name, which matches no supported type and is
// reported as unsupported by the caller.
std::string type_of(const json& obj) {
  if (!obj.is_object()) fail(Kind::invalid, "component is not an object");
  return get_string(obj, "type", "");
}

}  // namespace

// --- The tokenizer -------------------------------------------------------------------------

struct Tokenizer::Impl {
  // Counts the special tokens as well as those of the text.
  std::size_t max_length = DEFAULT_MAX_LENGTH;
  Normalizer normalizer;
  bool bert_pre_tokenizer = false;
  // Holds the continuation pieces too, under their full spelling with the prefix.
  Vocab vocab;           // every piece
  Vocab continuations;   // pieces after the continuing-subword prefix, prefix removed
  std::unordered_map<std::int64_t, std::string> id_to_token;  // for messages only
  std::int64_t unk_id = 0;
  // Counted in code points, unlike the two lengths below, which are in bytes of UTF-8.
  std::size_t max_input_chars_per_word = 100;
  std::size_t longest_piece = 0;         // bytes
  std::size_t longest_continuation = 0;  // bytes, prefix removed
  // raw_tokens are looked for in the text as decoded, normalized_tokens in the normaliser's
  // output. Each added token lands in one of the two, chosen in load_added_tokens.
  Matcher raw_tokens;
  Matcher normalized_tokens;
  Template single;
  Template pair;

  // Scratch space for one call, made by the public methods, so that the const methods change
  // nothing in Impl. Views into raw and normalized are in use while later steps run, so those
  // steps may write only the buffers further down the line.
  struct Work {
    std::u32string raw, normalized, tmp;
    std::string word;
  };

  void load(const json& root);
  void load_model(const json& model);
  void load_added_tokens(const json& added);
  void load_post_processor(const json& pp);

  // Appends the content ids of text; may stop once there are limit ids or more.
  void tokenize(std::string_view text, Work& w, std::vector<std::int64_t>& ids,
                std::size_t limit = SIZE_MAX) const;
  void pre_tokenize(std::u32string_view text, Work& w, std::vector<std::int64_t>& ids,
                    std::size_t limit) const;
  void word_piece(std::u32string_view word, Work& w, std::vector<std::int64_t>& ids) const;
  Encoding assemble(const Template& t, std::vector<std::int64_t>& a,
                    std::vector<std::int64_t>* b) const;
  Encoding encode(std::string_view text, Work& w) const;
  Encoding encode(std::string_view text, std::string_view text_pair, Work& w) const;
};

// The order matters: added tokens are normalised as they are loaded, so the normaliser must be set
// up first, and their texts replace those that the vocabulary put in id_to_token.
void Tokenizer::Impl::load(const json& root) {
  if (!root.is_object()) fail(Kind::invalid, "not a tokenizer: the top level is not an object");
  auto model = root.find("model");
  if (model == root.end() || !model->is_object()) fail(Kind::invalid, "not a tokenizer: no \"model\"");
  load_model(*model);

  if (auto n = root.find("normalizer"); n != root.end() && !n->is_null()) {
    const std::string type = type_of(*n);
    if (type != "BertNormalizer") fail(Kind::unsupported, "normalizer \"" + type + "\" is not supported");
    normalizer.present = true;
    normalizer.clean_text = get_bool(*n, "clean_text", true);
    normalizer.handle_chinese_chars = get_bool(*n, "handle_chinese_chars", true);
    // Must be read before strip_accents, which falls back to this value.
    normalizer.lowercase = get_bool(*n, "lowercase", true);
    // Unset, accents go exactly when the text is lower-cased.
    normalizer.strip_accents = get_bool(*n, "strip_accents", normalizer.lowercase);
  }
  if (auto p = root.find("pre_tokenizer"); p != root.end() && !p->is_null()) {
    const std::string type = type_of(*p);
    if (type != "BertPreTokenizer") fail(Kind::unsupported, "pre-tokenizer \"" + type + "\" is not supported");
    bert_pre_tokenizer = true;
  }
  if (auto a = root.find("added_tokens"); a != root.end() && !a->is_null()) load_added_tokens(*a);
  // A missing entry is passed on as null, so that a file without the key and one with
  // "post_processor": null load alike.
  auto pp = root.find("post_processor");
  load_post_processor(pp == root.end() ? json() : *pp);
}

void Tokenizer::Impl::load_model(const json& model) {
  if (auto type = model.find("type"); type != model.end()) {
    if (!type->is_string() || type->get<std::string>() != "WordPiece") {
      fail(Kind::unsupported, "model \"" + (type->is_string() ? type->get<std::string>() : type->dump()) +
                                  "\" is not supported (only WordPiece)");
    }
  } else if (model.contains("merges") ||
             (model.contains("vocab") && model["vocab"].is_array())) {
    // Files without a "type" tell the model by its fields: merges (BPE) or a list of scored
    // pieces (Unigram) are not WordPiece.
    fail(Kind::unsupported, "model is not WordPiece");
  }
  auto v = model.find("vocab");
  if (v == model.end() || v->is_null()) fail(Kind::missing_vocab, "the model has no vocabulary");
  if (!v->is_object()) fail(Kind::invalid, "the vocabulary is not an object of token ids");
  if (v->empty()) fail(Kind::missing_vocab, "the vocabulary is empty");

  const std::string prefix = get_string(model, "continuing_subword_prefix", "##");
  const std::string unk = get_string(model, "unk_token", "[UNK]");
  if (auto m = model.find("max_input_chars_per_word"); m != model.end() && !m->is_null()) {
    // Refuses negative numbers and fractions. A key that is absent or null keeps the default of
    // 100.
    if (!m->is_number_unsigned()) fail(Kind::invalid, "\"max_input_chars_per_word\" is not a count");
    max_input_chars_per_word = m->get<std::size_t>();
  }

  vocab.reserve(v->size());
  for (const auto& [token, id_value] : v->items()) {
    const std::int64_t id = get_id(id_value, "vocabulary entry \"" + token + "\"");
    vocab.emplace(token, id);
    longest_piece = std::max(longest_piece, token.size());
    // Strictly longer than the prefix: an entry that is the bare "##" would otherwise become an
    // empty continuation. For "##ing" the second table gets "ing" with the same id.
    if (!prefix.empty() && token.size() > prefix.size() && token.starts_with(prefix)) {
      continuations.emplace(token.substr(prefix.size()), id);
      longest_continuation = std::max(longest_continuation, token.size() - prefix.size());
    }
    // Should two entries share an id, the first one met keeps its text here, though both stay
    // usable in vocab.
    id_to_token.emplace(id, token);
  }
  // Without a prefix nothing marks a continuation, so any entry may continue a word and both
  // tables hold the same pieces.
  if (prefix.empty()) {
    continuations = vocab;
    longest_continuation = longest_piece;
  }
  // Required at load time because word_piece falls back on unk_id without a further check.
  auto u = vocab.find(unk);
  if (u == vocab.end()) fail(Kind::missing_unk_token, "the unknown token \"" + unk + "\" is not in the vocabulary");
  unk_id = u->second;
}

void Tokenizer::Impl::load_added_tokens(const json& added) {
  if (!added.is_array()) fail(Kind::invalid, "\"added_tokens\" is not a list");
  for (const auto& t : added) {
    if (!t.is_object()) fail(Kind::invalid, "an added token is not an object");
    auto content = t.find("content");
    if (content == t.end() || !content->is_string()) fail(Kind::invalid, "an added token has no content");
    const std::string text = content->get<std::string>();
    auto id_it = t.find("id");
    if (id_it == t.end()) fail(Kind::invalid, "added token \"" + text + "\" has no id");
    AddedToken token;
    token.id = get_id(*id_it, "added token \"" + text + "\"");
    token.lstrip = get_bool(t, "lstrip", false);
    token.rstrip = get_bool(t, "rstrip", false);
    if (get_bool(t, "single_word", false)) {
      fail(Kind::unsupported, "added token \"" + text + "\": single_word is not supported");
    }
    // Unset, special tokens match the raw text and the others the normalised text.
    const bool normalized = get_bool(t, "normalized", !get_bool(t, "special", false));
    // Unlike the vocabulary's emplace, this overwrites: for an id in both places the added token's
    // text is reported.
    id_to_token.insert_or_assign(token.id, text);
    // Without a normaliser the two texts are the same, so the token can join raw_tokens and
    // tokenize needs no second split.
    if (normalized && normalizer.present) {
      Work w;
      // The content goes through the same steps as the text will, since split compares code points
      // exactly. With lower-casing on, a token "Foo" is stored as "foo" and matches "FOO" in the
      // input.
      normalizer.apply(to_u32(text), token.content, w.tmp);
      normalized_tokens.add(std::move(token));
    } else {
      token.content = to_u32(text);
      raw_tokens.add(std::move(token));
    }
  }
}

void Tokenizer::Impl::load_post_processor(const json& pp) {
  // Templates of the bare sequences, with no special tokens: added stays 0 and the whole of
  // max_length is left for the text.
  auto plain = [](bool with_pair) {
    Template t;
    t.pieces.push_back({0, {}, 0});
    if (with_pair) t.pieces.push_back({1, {}, 1});
    return t;
  };
  // No post-processor is a valid setup, not an error.
  if (pp.is_null()) {
    single = plain(false);
    pair = plain(true);
    return;
  }
  const std::string type = type_of(pp);
  if (type == "BertProcessing") {
    // Each entry is a pair of the token's text and its id. The id is used as given and is not
    // compared with the vocabulary.
    auto token_id = [&](const char* key) {
      auto it = pp.find(key);
      if (it == pp.end() || !it->is_array() || it->size() != 2) {
        fail(Kind::invalid, std::string("BertProcessing has no \"") + key + "\" token");
      }
      return get_id((*it)[1], std::string("BertProcessing ") + key);
    };
    const std::int64_t cls = token_id("cls");
    const std::int64_t sep = token_id("sep");
    // The closing separator belongs to segment 0 here. In the pair below, the first separator has
    // type 0 like the text before it and the second has type 1.
    single.pieces = {{-1, {cls}, 0}, {0, {}, 0}, {-1, {sep}, 0}};
    single.added = 2;
    pair.pieces = {{-1, {cls}, 0}, {0, {}, 0}, {-1, {sep}, 0}, {1, {}, 1}, {-1, {sep}, 1}};
    pair.added = 3;
    return;
  }
  if (type != "TemplateProcessing") fail(Kind::unsupported, "post-processor \"" + type + "\" is not supported");

  // Filled before the templates are parsed, because their pieces refer to special tokens by name.
  // One name may stand for several ids.
  std::unordered_map<std::string, std::vector<std::int64_t>> specials;
  if (auto s = pp.find("special_tokens"); s != pp.end()) {
    if (!s->is_object()) fail(Kind::invalid, "template special tokens are not an object");
    for (const auto& [name, spec] : s->items()) {
      auto ids = spec.find("ids");
      // find on a JSON value that is not an object gives end(), so calling it before the type test
      // is harmless.
      if (!spec.is_object() || ids == spec.end() || !ids->is_array()) {
        fail(Kind::invalid, "template special token \"" + name + "\" has no ids");
      }
      std::vector<std::int64_t> list;
      for (const auto& id : *ids) list.push_back(get_id(id, "template special token \"" + name + "\""));
      specials.emplace(name, std::move(list));
    }
  }
  // Both templates go through here. with_pair decides whether sequence B may, and must, appear.
  auto parse = [&](const char* key, bool with_pair) {
    auto it = pp.find(key);
    if (it == pp.end() || !it->is_array()) fail(Kind::invalid, std::string("template has no \"") + key + "\" list");
    Template t;
    bool seen[2] = {false, false};
    for (const auto& piece : *it) {
      if (!piece.is_object() || piece.size() != 1) fail(Kind::invalid, "template piece is not an object of one entry");
      const std::string kind = piece.begin().key();
      const json& body = piece.begin().value();
      if (!body.is_object()) fail(Kind::invalid, "template piece \"" + kind + "\" is not an object");
      const std::string id = get_string(body, "id", "");
      Piece p;
      if (auto ti = body.find("type_id"); ti != body.end()) p.type_id = get_id(*ti, "template type id");
      if (kind == "Sequence") {
        // B has to be refused in the single template: assemble gets no second list there and would
        // dereference a null pointer.
        if (id != "A" && !(with_pair && id == "B")) fail(Kind::invalid, "template names sequence \"" + id + "\"");
        p.sequence = id == "A" ? 0 : 1;
        seen[p.sequence] = true;
      } else if (kind == "SpecialToken") {
        auto sp = specials.find(id);
        if (sp == specials.end()) fail(Kind::invalid, "template uses the unknown special token \"" + id + "\"");
        p.ids = sp->second;
        // Counts ids, not pieces: a special token that stands for two ids takes two places from
        // the text's budget.
        t.added += p.ids.size();
      } else {
        fail(Kind::invalid, "template piece \"" + kind + "\" is not known");
      }
      t.pieces.push_back(std::move(p));
    }
    // A template without one of its sequences would silently drop that text from the encoding.
    if (!seen[0] || (with_pair && !seen[1])) {
      fail(Kind::invalid, std::string("template \"") + key + "\" leaves out a sequence");
    }
    return t;
  };
  single = parse("single", false);
  pair = parse("pair", true);
}

void Tokenizer::Impl::word_piece(std::u32string_view word, Work& w,
                                 std::vector<std::int64_t>& ids) const {
  // An overlong word becomes a single unknown token without any lookup, which also bounds the work
  // of the search below.
  if (word.size() > max_input_chars_per_word) {
    ids.push_back(unk_id);
    return;
  }
  std::string& s = w.word;
  s.clear();
  for (char32_t c : word) util::append_utf8(s, c);
  // Marks where this word's ids begin, so they can be taken back if a later part of the word has
  // no match.
  const std::size_t first = ids.size();
  const std::size_t len = s.size();
  std::size_t start = 0;
  // True where a character begins and at the end of the word, the places where a piece may stop.
  // Continuation bytes have the form 10xxxxxx.
  auto char_start = [&](std::size_t i) { return i >= len || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80; };
  // Greedy, longest piece first. Let the vocabulary be [UNK], play and ##ing. For "playing" the
  // first window is 5 bytes: "playi" fails and "play" matches. From byte 4 the window is the
  // longest continuation, 3 bytes, and "ing" matches at once.
  while (start < len) {
    const Vocab& table = start == 0 ? vocab : continuations;
    // Nothing longer than the longest entry can match: start from there.
    std::size_t end = std::min(len, start + (start == 0 ? longest_piece : longest_continuation));
    while (end > start && !char_start(end)) --end;
    bool found = false;
    while (end > start) {
      auto it = table.find(std::string_view(s).substr(start, end - start));
      if (it != table.end()) {
        ids.push_back(it->second);
        found = true;
        break;
      }
      // Shortens the candidate by a whole character, stepping over continuation bytes, so no
      // lookup is spent on a split character.
      do --end; while (end > start && !char_start(end));
    }
    if (!found) {
      // One unmatched part makes the whole word unknown: with the vocabulary above, "playxx" gives
      // a single unknown id and not play followed by one.
      ids.resize(first);
      ids.push_back(unk_id);
      return;
    }
    start = end;
  }
}

void Tokenizer::Impl::pre_tokenize(std::u32string_view text, Work& w,
                                   std::vector<std::int64_t>& ids, std::size_t limit) const {
  // Without a pre-tokeniser the whole stretch counts as one word, blanks included.
  if (!bert_pre_tokenizer) {
    if (!text.empty()) word_piece(text, w, ids);
    return;
  }
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The limit is checked between words, and one word can add several ids, so the result may run
  // past it. encode cuts off the excess.
  while (i < n && ids.size() < limit) {
    const char32_t c = text[i];
    if (is_whitespace(c)) {
      ++i;
    } else if (is_punctuation(c)) {
      // Each punctuation mark is a word by itself: "..." is looked up as three single dots, not as
      // one piece.
      word_piece(text.substr(i, 1), w, ids);
      ++i;
    } else {
      std::size_t j = i + 1;
      while (j < n && !is_whitespace(text[j]) && !is_punctuation(text[j])) ++j;
      word_piece(text.substr(i, j - i), w, ids);
      i = j;
    }
  }
}

void Tokenizer::Impl::tokenize(std::string_view text, Work& w, std::vector<std::int64_t>& ids,
                               std::size_t limit) const {
  decode_utf8(text, w.raw);
  // Added tokens skip normalising and WordPiece, and are appended even when the limit has been
  // reached.
  auto push_token = [&](std::int64_t id) { ids.push_back(id); };
  auto on_raw_text = [&](std::u32string_view piece) {
    // Once enough ids are there, later stretches of text are not even normalised.
    if (ids.size() >= limit) return;
    normalizer.apply(piece, w.normalized, w.tmp);
    if (normalized_tokens.empty()) {
      pre_tokenize(w.normalized, w, ids, limit);
    } else {
      // The parts view w.normalized, which is free to be read here because pre_tokenize and
      // word_piece write only to w.word.
      normalized_tokens.split(
          w.normalized, [&](std::u32string_view part) { pre_tokenize(part, w, ids, limit); }, push_token);
    }
  };
  if (raw_tokens.empty()) {
    on_raw_text(w.raw);
  } else {
    raw_tokens.split(w.raw, on_raw_text, push_token);
  }
}

Encoding Tokenizer::Impl::assemble(const Template& t, std::vector<std::int64_t>& a,
                                   std::vector<std::int64_t>* b) const {
  Encoding e;
  const std::size_t total = t.added + a.size() + (b ? b->size() : 0);
  e.ids.reserve(total);
  e.type_ids.reserve(total);
  for (const Piece& p : t.pieces) {
    // b is dereferenced only for a piece with sequence 1, which the single template can't contain,
    // so encoding one text may pass null.
    const std::vector<std::int64_t>& part = p.sequence < 0 ? p.ids : p.sequence == 0 ? a : *b;
    e.ids.insert(e.ids.end(), part.begin(), part.end());
    e.type_ids.insert(e.type_ids.end(), part.size(), p.type_id);
  }
  // All ones, special tokens included. The zeros that mark padding are added by pad.
  e.attention_mask.assign(e.ids.size(), 1);
  return e;
}

Encoding Tokenizer::Impl::encode(std::string_view text, Work& w) const {
  std::vector<std::int64_t> a;
  // The sizes are unsigned, so a plain subtraction would wrap round if max_length were below the
  // number of special tokens. With 512 and two special tokens, 510 ids are left for the text.
  const std::size_t budget = max_length > single.added ? max_length - single.added : 0;
  // Words past the budget would be cut anyway: don't look them up.
  tokenize(text, w, a, budget);
  // Needed although tokenize was given the budget, since its last word or an added token may have
  // gone past it.
  if (a.size() > budget) a.resize(budget);
  return assemble(single, a, nullptr);
}

Encoding Tokenizer::Impl::encode(std::string_view text, std::string_view text_pair, Work& w) const {
  std::vector<std::int64_t> a;
  std::vector<std::int64_t> b;
  // Both texts are tokenised without a limit because the cut below depends on the length of each.
  tokenize(text, w, a);
  tokenize(text_pair, w, b);
  const std::size_t budget = max_length > pair.added ? max_length - pair.added : 0;
  if (a.size() + b.size() > budget) {
    // Longest first: the shorter side keeps what it has if the longer one can give up enough;
    // else the budget is split in two halves, the odd token going to the longer side.
    std::size_t n1 = a.size();
    std::size_t n2 = b.size();
    // From here n1 is the shorter side. The swap is undone before the lists are cut, so the sizes
    // return to their own texts.
    const bool swapped = n1 > n2;
    if (swapped) std::swap(n1, n2);
    // With a budget of 10 and sides of 3 and 20, this gives 3 and 7 and the cut is settled. The
    // first test keeps budget - n1 from wrapping below zero.
    n2 = n1 > budget ? n1 : std::max(n1, budget - n1);
    // Both sides are longer than half. With 8 and 20 and a budget of 11, n2 became 8, the sum 16
    // is too much, and the sides get 5 and 6.
    if (n1 + n2 > budget) {
      n1 = budget / 2;
      n2 = n1 + budget % 2;
    }
    if (swapped) std::swap(n1, n2);
    if (a.size() > n1) a.resize(n1);
    if (b.size() > n2) b.resize(n2);
  }
  return assemble(pair, a, &b);
}

// --- Public interface ----------------------------------------------------------------------

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
// Defined after Impl, because destroying a unique_ptr<Impl> needs the complete type.
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::from_json(std::string_view text, std::size_t max_length) {
  return parse(text, max_length, "tokenizer.json");
}

// Errors name the source: the file's path, or "tokenizer.json" for text in memory.
Tokenizer Tokenizer::parse(std::string_view text, std::size_t max_length, const std::string& source) try {
  // Two separate handlers follow, so that text which isn't JSON (not_json) can be told from JSON
  // whose content doesn't fit a tokenizer (invalid).
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    fail(Kind::not_json, std::string("not JSON: ") + e.what());
  }
  auto impl = std::make_unique<Impl>();
  impl->max_length = max_length;
  try {
    impl->load(root);
  } catch (const json::exception& e) {
    fail(Kind::invalid, e.what());
  }
  return Tokenizer(std::move(impl));
} catch (const TokenizerError& e) {
  // Keeps the kind, so callers can still tell the failures apart, and adds the source in this one
  // place for all errors of loading.
  throw TokenizerError(e.kind(), source + ": " + e.what());
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path, std::size_t max_length) {
  std::error_code ec;
  // Checked first because on POSIX systems opening a directory for reading can succeed. With ec a
  // failed status query doesn't throw: it counts as no directory, and the open below reports the
  // problem.
  if (std::filesystem::is_directory(path, ec)) {
    throw TokenizerError(Kind::unreadable, path.string() + ": is a directory, not a tokenizer file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError(Kind::unreadable, path.string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw TokenizerError(Kind::unreadable, path.string() + ": cannot be read");
  // An empty file arrives here as empty text and is refused as not JSON.
  return parse(text.str(), max_length, path.string());
}

Encoding Tokenizer::encode(std::string_view text) const {
  Impl::Work w;
  return impl_->encode(text, w);
}

Encoding Tokenizer::encode(std::string_view text, std::string_view text_pair) const {
  Impl::Work w;
  return impl_->encode(text, text_pair, w);
}

EncodedBatch Tokenizer::encode_batch(std::span<const std::string_view> texts) const {
  // One scratch space for the whole batch: its buffers grow to the longest text and are then
  // reused row after row.
  Impl::Work w;
  std::vector<Encoding> rows;
  rows.reserve(texts.size());
  for (auto text : texts) rows.push_back(impl_->encode(text, w));
  return pad(rows);
}

EncodedBatch Tokenizer::encode_batch(
    std::span<const std::pair<std::string_view, std::string_view>> pairs) const {
  Impl::Work w;
  std::vector<Encoding> rows;
  rows.reserve(pairs.size());
  for (const auto& [a, b] : pairs) rows.push_back(impl_->encode(a, b, w));
  return pad(rows);
}

// Rows are filled from the left and padded on the right to the longest one. Rows of 3 and 5 ids
// give 2 by 5: the first has padding at positions 3 and 4, and the second starts at index 5.
EncodedBatch Tokenizer::pad(std::span<const Encoding> encodings) {
  EncodedBatch batch;
  batch.rows = encodings.size();
  for (const auto& e : encodings) batch.cols = std::max(batch.cols, e.ids.size());
  const std::size_t size = batch.rows * batch.cols;
  batch.ids.assign(size, 0);
  // Zero means ignore: the copy below sets ones over the real tokens and leaves the padding masked
  // out.
  batch.attention_mask.assign(size, 0);
  batch.type_ids.assign(size, 0);
  for (std::size_t r = 0; r < batch.rows; ++r) {
    const Encoding& e = encodings[r];
    const auto at = static_cast<std::ptrdiff_t>(r * batch.cols);
    std::copy(e.ids.begin(), e.ids.end(), batch.ids.begin() + at);
    std::copy(e.attention_mask.begin(), e.attention_mask.end(), batch.attention_mask.begin() + at);
    std::copy(e.type_ids.begin(), e.type_ids.end(), batch.type_ids.begin() + at);
  }
  return batch;
}

std::size_t Tokenizer::max_length() const { return impl_->max_length; }
// The count for a single text. The pair template may add more, as with BertProcessing, which adds
// 2 and 3.
std::size_t Tokenizer::special_tokens() const { return impl_->single.added; }

// Counts the text's own tokens, neither cut to max_length nor including special tokens. To see
// whether a text fits, add special_tokens() and compare with max_length().
std::vector<std::size_t> Tokenizer::count_tokens(std::span<const std::string_view> texts) const {
  Impl::Work w;
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> out;
  out.reserve(texts.size());
  for (auto text : texts) {
    ids.clear();
    impl_->tokenize(text, w, ids);
    out.push_back(ids.size());
  }
  return out;
}

// The words are views into text in its original spelling, valid as long as its bytes are. For "a,
// b" they are "a", "," and "b". Nothing is cleaned or lower-cased, so the words can differ from
// those tokenize looks up.
std::vector<std::string_view> Tokenizer::split_words(std::string_view text) const {
  std::vector<std::string_view> out;
  if (!impl_->bert_pre_tokenizer) {
    if (!text.empty()) out.push_back(text);
    return out;
  }
  // On the raw code points: an invalid byte (-1) is neither white space nor punctuation.
  std::size_t start = 0;  // byte offset of the word being read
  bool in_word = false;
  for (const auto& c : util::decode_utf8(text)) {
    const auto at = static_cast<std::size_t>(c.raw.data() - text.data());
    const auto cp = static_cast<char32_t>(c.cp);
    const bool white = c.cp >= 0 && is_whitespace(cp);
    // Ideographs stand alone here as they do after the normaliser has put spaces round them, but
    // this doesn't depend on the handle_chinese_chars setting.
    const bool alone = c.cp >= 0 && (is_punctuation(cp) || is_chinese(cp));
    // A blank or a character that stands alone first closes the word before it, which keeps the
    // output in text order.
    if (in_word && (white || alone)) {
      out.push_back(text.substr(start, at - start));
      in_word = false;
    }
    if (alone) {
      out.push_back(c.raw);
    } else if (!white && !in_word) {
      start = at;
      in_word = true;
    }
  }
  // A word that runs to the end of the text has no following character to close it.
  if (in_word) out.push_back(text.substr(start));
  return out;
}
// Counts the model's vocabulary. Added tokens that aren't in it are left out, so ids at or above
// this number can occur.
std::size_t Tokenizer::vocab_size() const { return impl_->vocab.size(); }

// An unknown id gives an empty view. Otherwise the view points into the tokenizer's own table and
// must not outlive it.
std::string_view Tokenizer::id_to_token(std::int64_t id) const {
  auto it = impl_->id_to_token.find(id);
  return it == impl_->id_to_token.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace bracken::semantic
