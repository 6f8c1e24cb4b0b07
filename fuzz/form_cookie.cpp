// Form fields (query strings and urlencoded bodies) and Cookie headers. Input: form text NUL
// Cookie header. Properties: form_decode gives the fields of a plain reference decoding, or
// refuses exactly when more than MAX_FIELDS pieces are kept; every name and value it gives is
// valid UTF-8, whatever the bytes; parse_cookies gives the reference's cookies, or refuses
// exactly past MAX_FIELDS pieces with "=".
#include <cstdint>
#include <string>

#include "check.hpp"
#include "http/http.hpp"
#include "http_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bracken;
  const auto [form_text, cookie_header] = fuzz::split_at_nul(fuzz::as_text(data, size));

  const fuzz::RefForm expected = fuzz::ref_form(form_text);
  try {
    const http::FormFields fields = http::form_decode(form_text);
    FUZZ_CHECK(expected.kept <= http::MAX_FIELDS, "more fields than the limit accepted");
    FUZZ_CHECK(fields.entries() == expected.fields, "form fields differ from the reference decoding");
    for (const auto& [name, values] : fields.entries()) {
      FUZZ_CHECK(fuzz::valid_utf8(name), name);
      for (const std::string& value : values) {
        FUZZ_CHECK(fuzz::valid_utf8(value), value);
        FUZZ_CHECK(!value.empty(), "an empty value kept");
      }
    }
  } catch (const http::TooManyFields&) {
    FUZZ_CHECK(expected.kept > http::MAX_FIELDS, "a form within the limit refused");
  }

  const fuzz::RefCookies cookies = fuzz::ref_cookies(cookie_header);
  try {
    const auto parsed = http::parse_cookies(cookie_header);
    FUZZ_CHECK(cookies.pieces <= http::MAX_FIELDS, "more cookies than the limit accepted");
    FUZZ_CHECK(parsed == cookies.cookies, "cookies differ from the reference decoding");
    // The front end hands over the header as UTF-8; cutting at ASCII bytes keeps it so.
    if (fuzz::valid_utf8(cookie_header))
      for (const auto& [name, value] : parsed) FUZZ_CHECK(fuzz::valid_utf8(name) && fuzz::valid_utf8(value), name);
  } catch (const http::TooManyFields&) {
    FUZZ_CHECK(cookies.pieces > http::MAX_FIELDS, "a Cookie header within the limit refused");
  }
  return 0;
}
