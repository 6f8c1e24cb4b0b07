// The two records every page handler speaks: the decoded request and the response to write.
// The HTTP front end fills a Request and writes a Response; handlers never see raw HTTP.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bracken::http {

// Form fields in the order of their first appearance, each with every value it was given.
// Decoding drops fields with empty values, so "absent" and "empty" read alike.
// Lookups and additions take constant time on average (a name index beside the ordered list),
// so decoding a form costs time in proportion to its size, however many names it has.
class FormFields {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  FormFields() = default;
  FormFields(std::initializer_list<std::pair<std::string, std::string>> pairs);

  void add(std::string name, std::string value);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The first value of `name`, or `fallback` when the field is absent.
  std::string first(std::string_view name, std::string_view fallback = "") const;
  // Every value of `name`, in order received (empty when absent).
  std::vector<std::string> all(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  friend bool operator==(const FormFields& a, const FormFields& b) { return a.entries_ == b.entries_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  const Entry* find(std::string_view name) const;
  std::vector<Entry> entries_;
  // Name -> its position in entries_; always holds exactly the names of entries_.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

// Response headers in insertion order; setting an existing name replaces its value in place.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  void set(std::string name, std::string value);
  // The value of `name`, or nullptr.
  const std::string* get(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// A file sent in a multipart form: its bytes exactly as they came.
struct UploadedFile {
  std::string field;         // the form field's name
  std::string filename;      // as the browser gave it (only a name to show, never a path used)
  std::string content_type;  // the part's own Content-Type, possibly empty
  std::string bytes;
};

struct Request {
  std::string method = "GET";
  std::string path = "/";  // without the query, still percent-encoded
  FormFields query;
  FormFields body;
  std::map<std::string, std::string> cookies;
  std::string gateway_host;
  std::vector<UploadedFile> files;  // file fields of a multipart form body
};

inline constexpr std::string_view HTML_CONTENT_TYPE = "text/html; charset=utf-8";

struct Response {
  int status = 200;
  std::string content_type;  // empty: the front end sends HTML_CONTENT_TYPE
  std::string body;          // empty: no body is written
  Headers headers;
  // A body too large to hold as text (the whole collection as a file): sent after `body`, from
  // the file's current position to its end, a piece at a time. Null for ordinary answers.
  std::shared_ptr<std::FILE> body_file;
};

}  // namespace bracken::http
