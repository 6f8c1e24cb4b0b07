// Straightforward decodings of form fields and Cookie headers, written apart from the front
// end's own, for the HTTP targets to judge it by. Only the repair of invalid UTF-8 is the
// program's (util::utf8_sanitize, the one definition of how many U+FFFD a bad sequence gives).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace bracken::fuzz {

inline bool ref_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

inline std::string_view ref_trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && ref_blank(s[a])) ++a;
  while (b > a && ref_blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

inline int ref_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" -> blank, then "%XX" -> that byte; a "%" without two hex digits after it stays.
inline std::string ref_unescape(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && s.size() - i >= 3 && ref_hex(s[i + 1]) >= 0 && ref_hex(s[i + 2]) >= 0) {
      bytes += static_cast<char>(ref_hex(s[i + 1]) * 16 + ref_hex(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return util::utf8_sanitize(bytes);
}

inline std::vector<std::string_view> ref_split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// Form fields: every name with all its values, names in the order of their first appearance;
// `kept` counts the name=value pieces that were kept.
struct RefForm {
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  std::size_t kept = 0;
};

inline RefForm ref_form(std::string_view text) {
  RefForm form;
  std::map<std::string, std::size_t> where;
  for (std::string_view piece : ref_split(text, '&')) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
    ++form.kept;
    std::string name = ref_unescape(piece.substr(0, eq));
    std::string value = ref_unescape(piece.substr(eq + 1));
    auto [it, fresh] = where.emplace(name, form.fields.size());
    if (fresh) form.fields.emplace_back(std::move(name), std::vector<std::string>{});
    form.fields[it->second].second.push_back(std::move(value));
  }
  return form;
}

struct RefCookies {
  std::map<std::string, std::string> cookies;
  std::size_t pieces = 0;  // pieces with "="
};

inline RefCookies ref_cookies(std::string_view header) {
  RefCookies out;
  for (std::string_view piece : ref_split(header, ';')) {
    piece = ref_trim(piece);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    ++out.pieces;
    out.cookies[std::string(ref_trim(piece.substr(0, eq)))] = std::string(ref_trim(piece.substr(eq + 1)));
  }
  return out;
}

}  // namespace bracken::fuzz
