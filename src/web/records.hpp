// The front end's records as the pages see them: every page handler takes a Request and
// returns a Response (http/records.hpp).
#pragma once

#include "http/records.hpp"

namespace bracken::web {

using http::FormFields;
using http::Headers;
using http::HTML_CONTENT_TYPE;
using http::Request;
using http::Response;
using http::UploadedFile;

}  // namespace bracken::web
