// Another instance's shared site list, through the steps the program takes before it stores or
// shows anything of it: the response as it comes off the mesh (the packed [request id, response
// record] the stack unpacks), the response record read, its body parsed as JSON, the document
// checked record by record.
// Input: a first byte choosing the form, then
//   0: the packed response as the stack receives it;
//   1: a JSON body, sent back by the target in a 200 response record as text;
//   2: the same as bytes (a peer may send either).
// Properties: whatever is accepted keeps the bounds (records, URL and text lengths), has an
// http or https URL, and is valid UTF-8; every record accepted is one of the document's own
// records, in order, unchanged; refusals come only as the program's own failure kinds.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "library/sync.hpp"
#include "rns/request.hpp"
#include "rns/value.hpp"
#include "mesh/client.hpp"
#include "mesh/errors.hpp"

namespace {

using namespace bracken;
using json = nlohmann::ordered_json;

bool web_scheme(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http:") || starts("https:");
}

// Whether record `r` of the document, read plainly, is `site`.
bool same(const json& r, const library::RemoteSite& site) {
  if (!r.is_object()) return false;
  const auto text = [&](const char* key, const std::string& want, bool optional) {
    const auto it = r.find(key);
    if (it == r.end() || it->is_null()) return optional && want.empty();
    return it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!text("url", site.url, false) || !text("title", site.title, false) || !text("note", site.note, true))
    return false;
  const auto tags = r.find("tags");
  if (tags == r.end() || tags->is_null()) return site.tags.empty();
  if (!tags->is_array() || tags->size() != site.tags.size()) return false;
  for (std::size_t i = 0; i < site.tags.size(); ++i)
    if (!(*tags)[i].is_string() || (*tags)[i].get_ref<const std::string&>() != site.tags[i]) return false;
  return true;
}

// Finds the document's record that an accepted site came from, at `from` or later; sites come
// in the order of their records.
bool from_document(const json& records, std::size_t& from, const library::RemoteSite& site) {
  for (; from < records.size(); ++from)
    if (same(records[from], site)) {
      ++from;
      return true;
    }
  return false;
}

void check(const json& document) {
  library::SiteList list;
  try {
    list = library::read_site_list(document);
  } catch (const library::SiteListError&) {
    return;
  }
  FUZZ_CHECK(document.is_object(), "a list accepted from a document that is not an object");
  FUZZ_CHECK(list.sites.size() <= library::MAX_REMOTE_SITES, "more records than the bound");
  const json& records = document.contains("sites") ? document["sites"] : json::array();
  FUZZ_CHECK(list.sites.size() <= records.size(), "more sites than the document's records");
  std::size_t from = 0;
  for (const auto& site : list.sites) {
    FUZZ_CHECK(site.url.size() <= library::MAX_REMOTE_URL_BYTES, "a URL over the bound");
    FUZZ_CHECK(web_scheme(site.url), site.url);
    FUZZ_CHECK(fuzz::valid_utf8(site.url), "a URL that is not UTF-8");
    FUZZ_CHECK(site.title.size() <= library::MAX_REMOTE_TEXT_BYTES, "a title over the bound");
    FUZZ_CHECK(fuzz::valid_utf8(site.title), "a title that is not UTF-8");
    FUZZ_CHECK(site.note.size() <= library::MAX_REMOTE_TEXT_BYTES, "a note over the bound");
    FUZZ_CHECK(fuzz::valid_utf8(site.note), "a note that is not UTF-8");
    std::size_t joined = 0;
    for (const auto& tag : site.tags) {
      FUZZ_CHECK(fuzz::valid_utf8(tag), "a tag that is not UTF-8");
      joined += tag.size() + 1;
    }
    FUZZ_CHECK(joined <= library::MAX_REMOTE_TEXT_BYTES + 1, "tags over the bound");
    FUZZ_CHECK(from_document(records, from, site), "a site that is not the document's next record");
  }
  if (list.all_urls) {
    FUZZ_CHECK(list.all_urls->size() <= library::MAX_REMOTE_SITES, "more URLs than the bound");
    for (const auto& url : *list.all_urls) FUZZ_CHECK(fuzz::valid_utf8(url), "a listed URL that is not UTF-8");
  }
  if (list.name) {
    FUZZ_CHECK(list.name->size() <= library::MAX_REMOTE_TEXT_BYTES, "a name over the bound");
    FUZZ_CHECK(fuzz::valid_utf8(*list.name), "a name that is not UTF-8");
  }
}

void read(const rns::Value& response) {
  json document;
  try {
    document = mesh::_read_response(response);
  } catch (const mesh::SharingDisabledError&) {
    return;
  } catch (const mesh::AttemptError&) {
    return;
  }
  check(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t form = data[0] % 3;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (form == 0) {
    const auto unpacked = rns::unpack_response(rns::ByteView(data + 1, size - 1));
    if (unpacked) read(unpacked->response);
    return 0;
  }
  rns::Value response = rns::Value::map();
  response.set("status", 200);
  if (form == 1) {
    // Text travels only as valid UTF-8 (the stack refuses other text); the bytes form below
    // carries anything.
    if (!fuzz::valid_utf8(rest)) return 0;
    response.set("body", rns::Value(rest));
  } else {
    response.set("body", rns::Value(rns::Bytes(rest.begin(), rest.end())));
  }
  read(response);
  // The same record the way it travels: packed, then unpacked by the stack.
  const rns::Bytes id(16, 0x42);
  const auto unpacked = rns::unpack_response(rns::pack_response(id, response));
  FUZZ_CHECK(unpacked && unpacked->response == response, "a response record that does not survive packing");
  return 0;
}
