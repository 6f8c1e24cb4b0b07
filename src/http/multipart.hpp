// Decoding multipart/form-data bodies (a form with a file field): text fields into the same
// form fields a urlencoded body gives, files kept as raw bytes. Pure: no sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/records.hpp"

namespace bracken::http {

// The largest multipart body accepted. Bookmark files from browsers carry an icon as a data
// URL per bookmark, about 2 KB each, so a collection of 100,000 bookmarks comes close to
// 200 MB; the body is held in memory while it is read.
inline constexpr std::size_t MAX_UPLOAD_SIZE = 256u * 1024 * 1024;
// The longest header block of one part.
inline constexpr std::size_t MAX_PART_HEADER = 8192;

// A body that does not follow the multipart syntax (no opening boundary, a part without its
// header block, no closing boundary). The message is the reason phrase of the 400 answer.
class MalformedMultipart : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MultipartForm {
  http::FormFields fields;  // text parts: values as valid UTF-8, empty values dropped
  std::vector<http::UploadedFile> files;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type, or nullopt for any other
// type (or a multipart type without a usable boundary: 1 to 70 characters).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Splits `body` at `boundary`. A part with a filename parameter is a file (also when empty);
// other parts are text fields. Throws MalformedMultipart, and TooManyFields (http.hpp) past
// MAX_FIELDS parts.
MultipartForm decode_multipart(std::string_view body, std::string_view boundary);

}  // namespace bracken::http
