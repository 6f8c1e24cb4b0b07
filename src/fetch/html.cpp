#include "fetch/html.hpp"

#include <gumbo.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fetch/errors.hpp"
#include "util/text.hpp"
#include "util/uri.hpp"

namespace bracken::fetch {

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers (UTF-8)

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

using util::ascii_lower;
using util::char_count;
using util::char_prefix;
using util::iequals;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point of valid UTF-8 starting at s[i] and returns it with its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0 && i + 1 < s.size()) return {((c & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  if (c < 0xF0 && i + 2 < s.size())
    return {((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
  if (i + 3 < s.size())
    return {((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu),
            4};
  return {0xFFFD, 1};
}

// `s` without surrounding white space (Unicode White_Space). `s` is valid UTF-8.
std::string_view strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    if (!is_unicode_space(decode_at(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}


// ---------------------------------------------------------------------------------------------
// Character sets

// The decoder name for a charset label, or empty when the label is unusable. Labels that
// browsers read as another encoding are mapped to it (pages labelled ISO-8859-1 or ASCII are
// written in windows-1252 in practice). Other names go to iconv as they are, but only names
// made of the characters encoding names use.
std::string canonical_charset(std::string_view label) {
  label = util::trim(label);
  if (label.empty() || label.size() > 40) return {};
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return {};
  }
  const std::string l = ascii_lower(label);
  static const std::array<std::string_view, 6> utf8 = {
      "utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};
  static const std::array<std::string_view, 17> cp1252 = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"};
  static const std::array<std::string_view, 7> gbk = {
      "chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "x-gbk"};
  for (auto name : utf8)
    if (l == name) return "UTF-8";
  for (auto name : cp1252)
    if (l == name) return "WINDOWS-1252";
  for (auto name : gbk)
    if (l == name) return "GBK";
  if (l == "utf-16" || l == "utf-16le" || l == "unicode" || l == "ucs-2") return "UTF-16LE";
  if (l == "utf-16be") return "UTF-16BE";
  std::string upper(label);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper;
}

// Decodes `bytes` from `charset` with iconv; empty when iconv does not know the name. An
// undecodable byte becomes U+FFFD and decoding goes on after it.
std::optional<std::string> iconv_decode(std::string_view bytes, const std::string& charset) {
  if (charset == "UTF-8") return util::utf8_sanitize(bytes);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  std::size_t in_left = bytes.size();
  char buffer[16384];
  for (;;) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc = in_left > 0 ? iconv(cd, &in, &in_left, &dst, &dst_left)
                                 : iconv(cd, nullptr, nullptr, &dst, &dst_left);
    int err = errno;
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0 && dst == buffer) break;  // all read and flushed
      continue;
    }
    if (err == E2BIG) continue;
    out += REPLACEMENT;
    if (err == EILSEQ && in_left > 0) {
      ++in;
      --in_left;
      continue;
    }
    break;  // EINVAL: the input ends inside a character
  }
  return util::utf8_sanitize(out);
}

// The value of the charset parameter of a Content-Type value, or empty.
std::string_view charset_param(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::size_t end = content_type.find(';', pos);
    std::string_view param = util::trim(content_type.substr(pos, end - pos));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(util::trim(param.substr(0, eq)), "charset")) {
      std::string_view value = util::trim(param.substr(eq + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return {};
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The charset named in a meta content value ("text/html; charset=koi8-r"), or empty.
std::string_view charset_from_content(std::string_view content) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = pos; i + 7 <= content.size(); ++i) {
      if (iequals(content.substr(i, 7), "charset")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return {};
    std::size_t i = found + 7;
    while (i < content.size() && is_html_space(content[i])) ++i;
    if (i >= content.size() || content[i] != '=') {
      pos = found + 7;
      continue;
    }
    ++i;
    while (i < content.size() && is_html_space(content[i])) ++i;
    if (i >= content.size()) return {};
    if (content[i] == '"' || content[i] == '\'') {
      std::size_t close = content.find(content[i], i + 1);
      if (close == std::string_view::npos) return {};
      return content.substr(i + 1, close - i - 1);
    }
    std::size_t end = i;
    while (end < content.size() && !is_html_space(content[end]) && content[end] != ';') ++end;
    return content.substr(i, end - i);
  }
}

// A charset declared by a meta element in the first 1024 bytes: a simplified form of the
// byte-stream prescan browsers run (comments and other tags skipped, attributes read with
// their quoting).
std::string_view prescan_meta_charset(std::string_view bytes) {
  std::string_view s = bytes.substr(0, 1024);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (s.substr(i, 4) == "<!--") {
      std::size_t end = s.find("-->", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 3;
      continue;
    }
    bool is_meta = i + 6 <= s.size() && iequals(s.substr(i + 1, 4), "meta") &&
                   (is_html_space(s[i + 5]) || s[i + 5] == '/');
    if (!is_meta) {
      char next = i + 1 < s.size() ? s[i + 1] : '\0';
      bool tag_like = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                      next == '/' || next == '!' || next == '?';
      if (!tag_like) {
        ++i;
        continue;
      }
      std::size_t end = s.find('>', i + 1);
      if (end == std::string_view::npos) return {};
      i = end + 1;
      continue;
    }
    i += 5;
    std::string_view charset, content;
    bool http_equiv_content_type = false;
    for (;;) {
      while (i < s.size() && (is_html_space(s[i]) || s[i] == '/')) ++i;
      if (i >= s.size() || s[i] == '>') break;
      std::size_t name_start = i;
      while (i < s.size() && !is_html_space(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/')
        ++i;
      std::string_view name = s.substr(name_start, i - name_start);
      while (i < s.size() && is_html_space(s[i])) ++i;
      std::string_view value;
      if (i < s.size() && s[i] == '=') {
        ++i;
        while (i < s.size() && is_html_space(s[i])) ++i;
        if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
          char quote = s[i++];
          std::size_t close = s.find(quote, i);
          if (close == std::string_view::npos) return {};
          value = s.substr(i, close - i);
          i = close + 1;
        } else {
          std::size_t start = i;
          while (i < s.size() && !is_html_space(s[i]) && s[i] != '>') ++i;
          value = s.substr(start, i - start);
        }
      }
      if (iequals(name, "charset") && charset.empty()) charset = value;
      else if (iequals(name, "content") && content.empty()) content = value;
      else if (iequals(name, "http-equiv")) http_equiv_content_type = iequals(value, "content-type");
    }
    if (!charset.empty()) return charset;
    if (http_equiv_content_type) {
      std::string_view declared = charset_from_content(content);
      if (!declared.empty()) return declared;
    }
    ++i;
  }
  return {};
}

bool is_valid_utf8(std::string_view s) {
  // utf8_sanitize changes nothing exactly when the input is valid.
  for (unsigned char c : s)
    if (c >= 0x80) return util::utf8_sanitize(s) == s;
  return true;
}

std::string without_bom(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// ---------------------------------------------------------------------------------------------
// URI references (RFC 3986)

using util::split_uri;
using util::UriParts;

std::string remove_dot_segments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto drop_last_segment = [&] {
    std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string compose(std::optional<std::string_view> scheme,
                    std::optional<std::string_view> authority, std::string_view path,
                    std::optional<std::string_view> query,
                    std::optional<std::string_view> fragment) {
  std::string out;
  out.reserve(path.size() + 64);
  if (scheme) out.append(*scheme).push_back(':');
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

// What browsers do to an href before parsing it: leading and trailing C0 controls and blanks
// go, and so do tabs and line breaks anywhere.
std::string tidy_reference(std::string_view ref) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!ref.empty() && c0_or_space(ref.front())) ref.remove_prefix(1);
  while (!ref.empty() && c0_or_space(ref.back())) ref.remove_suffix(1);
  std::string out;
  out.reserve(ref.size());
  for (char c : ref)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing with a bounded arena

// Every allocation of one parse comes from here and is freed at once with the arena, so the
// tree is never walked to free it (gumbo's own destroy recurses once per level of nesting).
// The allocator also watches the clock: a parse past its deadline is abandoned with longjmp,
// which leaves nothing behind because the arena owns all of its memory. Running out of memory
// abandons the parse the same way (gumbo cannot handle a failed allocation).
class ParseArena {
 public:
  enum Abandoned { TIMED_OUT = 1, OUT_OF_MEMORY = 2 };

  explicit ParseArena(std::chrono::milliseconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {}

  static void* allocate(void* self, std::size_t size) {
    return static_cast<ParseArena*>(self)->allocate(size);
  }
  static void deallocate(void*, void*) {}

  std::jmp_buf abandon;

 private:
  void* allocate(std::size_t size) {
    if (++calls_ % 256 == 0 && std::chrono::steady_clock::now() > deadline_)
      std::longjmp(abandon, TIMED_OUT);
    size = (size + 15) & ~static_cast<std::size_t>(15);
    if (size > left_ && !grow(size)) std::longjmp(abandon, OUT_OF_MEMORY);
    void* p = cursor_;
    cursor_ += size;
    left_ -= size;
    return p;
  }

  bool grow(std::size_t size) noexcept {
    try {
      std::size_t block = std::max(size, next_block_);
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
      cursor_ = blocks_.back().get();
      left_ = block;
      if (next_block_ < (1u << 20)) next_block_ *= 2;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t calls_ = 0;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t next_block_ = 64 * 1024;
};

// Runs gumbo. On return `abandoned` is 0, or why the parse was given up (output then null).
// Nothing here has a destructor, so the longjmp out of the allocator skips no C++ clean-up.
GumboOutput* run_parser(ParseArena& arena, const GumboOptions& options, std::string_view html,
                        int& abandoned) {
  switch (setjmp(arena.abandon)) {
    case 0:
      abandoned = 0;
      return gumbo_parse_with_options(&options, html.data(), html.size());
    case ParseArena::TIMED_OUT:
      abandoned = ParseArena::TIMED_OUT;
      return nullptr;
    default:
      abandoned = ParseArena::OUT_OF_MEMORY;
      return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Reading the tree

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA ||
         n->type == GUMBO_NODE_WHITESPACE;
}
bool is_element(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

bool is_removed(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NAV: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_ASIDE:
      return true;
    default:
      return false;
  }
}

// Elements whose text is not text of the page.
bool hides_text(GumboTag tag) {
  return tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_RT || tag == GUMBO_TAG_RP;
}

// An attribute without namespace (so an SVG xlink:href is not an href).
const char* attribute(const GumboNode* n, const char* name) {
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && std::string_view(a->name) == name)
      return a->value;
  }
  return nullptr;
}

std::string_view text_of(const GumboNode* n) { return n->v.text.text; }

// The title rule: the content must be exactly one text piece, or exactly one element whose
// content is in turn exactly one text piece, and so on down; removed elements no longer count.
// `hidden`: the title lies inside an element whose text is not text of the page.
std::optional<std::string> title_of(const GumboNode* title, bool hidden) {
  const GumboNode* current = title;
  for (;;) {
    const GumboVector& children = current->v.element.children;
    const GumboNode* only = nullptr;
    unsigned count = 0;
    for (unsigned i = 0; i < children.length; ++i) {
      auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (is_element(child) && is_removed(child->v.element.tag)) continue;
      only = child;
      if (++count > 1) return std::nullopt;
    }
    if (count != 1) return std::nullopt;
    if (is_text(only)) {
      if (hidden) return std::nullopt;
      return std::string(strip(text_of(only)));
    }
    if (!is_element(only)) return std::nullopt;
    hidden = hidden || hides_text(only->v.element.tag);
    current = only;
  }
}

class Extractor {
 public:
  explicit Extractor(std::string_view final_url)
      : final_url_(final_url), final_authority_(split_uri(final_url).authority) {}

  ExtractedPage run(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      unsigned next_child = 0;
      int link = -1;  // index in page_.links of the anchor whose label this element collects
      bool removed = false;
      bool hidden = false;
    };
    std::vector<Frame> stack;
    stack.push_back({root});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const GumboVector& kids = top.node->type == GUMBO_NODE_DOCUMENT
                                    ? top.node->v.document.children
                                    : top.node->v.element.children;
      if (top.next_child == kids.length) {
        if (top.link >= 0) finish_label(top.link);
        if (top.removed) --removed_depth_;
        if (top.hidden) --hidden_depth_;
        stack.pop_back();
        continue;
      }
      auto* child = static_cast<const GumboNode*>(kids.data[top.next_child++]);
      if (is_text(child)) {
        on_text(text_of(child));
      } else if (is_element(child)) {
        Frame frame{child};
        GumboTag tag = child->v.element.tag;
        if (tag == GUMBO_TAG_A) frame.link = on_anchor(child);
        else if (tag == GUMBO_TAG_META) on_meta(child);
        if (is_removed(tag)) {
          frame.removed = true;
          ++removed_depth_;
        }
        if (hides_text(tag)) {
          frame.hidden = true;
          ++hidden_depth_;
        }
        if (tag == GUMBO_TAG_TITLE && removed_depth_ == 0 && !title_seen_) {
          title_seen_ = true;
          title_ = title_of(child, hidden_depth_ > 0);
        }
        if (frame.link >= 0) open_links_.push_back(frame.link);
        stack.push_back(frame);
      }
    }
    page_.title = title_ ? std::move(*title_) : std::string(final_url_);
    return std::move(page_);
  }

 private:
  void on_text(std::string_view raw) {
    if (hidden_depth_ > 0) return;
    std::string_view piece = strip(raw);
    if (piece.empty()) return;
    for (int index : open_links_) {
      Label& label = labels_[static_cast<std::size_t>(index)];
      if (label.chars >= MAX_LABEL_CHARS) continue;  // the rest would be cut anyway
      label.text.append(piece);
      label.chars += char_count(piece);
    }
    if (removed_depth_ > 0) return;
    if (!page_.body.empty()) page_.body.push_back(' ');
    page_.body.append(piece);
  }

  // Returns the index of the link taken, or -1.
  int on_anchor(const GumboNode* a) {
    const char* href = attribute(a, "href");
    if (!href) return -1;
    std::string link = resolve_reference(final_url_, href);
    if (std::size_t hash = link.find('#'); hash != std::string::npos) link.resize(hash);
    UriParts parts = split_uri(link);
    if (!parts.authority || !final_authority_ || *parts.authority != *final_authority_) return -1;
    // Same site means a web page of it: "javascript://host/%0A..." or "ftp://host/" share the
    // network location but are no page of the site.
    if (!parts.scheme || !(iequals(*parts.scheme, "http") || iequals(*parts.scheme, "https"))) return -1;
    std::string lower = ascii_lower(link);
    for (auto ext : SKIP_EXT)
      if (lower.ends_with(ext)) return -1;
    if ((parts.query && !parts.query->empty()) || link.find("action=") != std::string::npos)
      return -1;
    std::string path = ascii_lower(parts.path);
    for (auto fragment : WIKI_PATH_FRAGMENTS)
      if (path.find(fragment) != std::string::npos) return -1;
    if (link == final_url_ || !taken_.insert(link).second) return -1;
    page_.links.push_back({std::move(link), {}});
    labels_.emplace_back();
    return static_cast<int>(page_.links.size() - 1);
  }

  void finish_label(int index) {
    open_links_.pop_back();
    Link& link = page_.links[static_cast<std::size_t>(index)];
    std::string& text = labels_[static_cast<std::size_t>(index)].text;
    if (text.empty()) text = link.url;
    link.label = std::string(char_prefix(text, MAX_LABEL_CHARS));
  }

  void on_meta(const GumboNode* meta) {
    auto read = [&](const char* name) {
      const char* v = attribute(meta, name);
      return v ? std::string_view(v) : std::string_view();
    };
    std::string_view content = strip(read("content"));
    if (content.empty()) return;
    if (ascii_lower(read("name")) == "description") {
      if (char_count(content) > char_count(page_.description)) page_.description = content;
    } else if (ascii_lower(read("property")) == "og:description" && page_.description.empty()) {
      page_.description = content;
    }
  }

  struct Label {
    std::string text;
    std::size_t chars = 0;
  };

  std::string_view final_url_;
  std::optional<std::string_view> final_authority_;
  ExtractedPage page_;
  std::vector<Label> labels_;  // parallel to page_.links
  std::vector<int> open_links_;  // anchors being read, innermost last
  std::unordered_set<std::string> taken_;
  int removed_depth_ = 0;
  int hidden_depth_ = 0;
  bool title_seen_ = false;
  std::optional<std::string> title_;
};

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  if (std::string name = canonical_charset(charset_param(content_type)); !name.empty()) {
    if (auto text = iconv_decode(bytes, name)) return without_bom(std::move(*text));
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) return util::utf8_sanitize(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) {
    if (auto text = iconv_decode(bytes.substr(2), "UTF-16LE")) return without_bom(std::move(*text));
  }
  if (bytes.starts_with("\xFE\xFF")) {
    if (auto text = iconv_decode(bytes.substr(2), "UTF-16BE")) return without_bom(std::move(*text));
  }
  if (std::string name = canonical_charset(prescan_meta_charset(bytes)); !name.empty()) {
    // A declaration readable as ASCII cannot be right about UTF-16.
    if (name.starts_with("UTF-16")) name = "UTF-8";
    if (auto text = iconv_decode(bytes, name)) return without_bom(std::move(*text));
  }
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return *iconv_decode(bytes, "WINDOWS-1252");
}

std::string resolve_reference(std::string_view base_text, std::string_view ref_text) {
  const std::string tidy = tidy_reference(ref_text);
  const UriParts r = split_uri(tidy);
  if (r.scheme)
    return compose(r.scheme, r.authority, remove_dot_segments(r.path), r.query, r.fragment);
  const UriParts b = split_uri(base_text);
  if (r.authority)
    return compose(b.scheme, r.authority, remove_dot_segments(r.path), r.query, r.fragment);
  if (r.path.empty()) return compose(b.scheme, b.authority, b.path, r.query ? r.query : b.query, r.fragment);
  if (r.path.front() == '/')
    return compose(b.scheme, b.authority, remove_dot_segments(r.path), r.query, r.fragment);
  std::string merged;
  if (b.authority && b.path.empty()) {
    merged = "/";
  } else if (std::size_t slash = b.path.rfind('/'); slash != std::string_view::npos) {
    merged = b.path.substr(0, slash + 1);
  }
  merged.append(r.path);
  return compose(b.scheme, b.authority, remove_dot_segments(merged), r.query, r.fragment);
}

ExtractedPage extract_page(std::string_view html, std::string_view final_url,
                           std::chrono::milliseconds time_limit) {
  ParseArena arena(time_limit);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are not wanted, and recording them costs memory
  int abandoned = 0;
  GumboOutput* output = run_parser(arena, options, html, abandoned);
  if (abandoned == ParseArena::TIMED_OUT)
    throw FetchError(FetchError::Kind::unparsable, "Page too complex to parse within the time limit");
  if (abandoned != 0) throw FetchError(FetchError::Kind::unparsable, "Out of memory while parsing the page");
  return Extractor(final_url).run(output->document);
}

}  // namespace bracken::fetch
