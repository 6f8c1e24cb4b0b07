/*
 * Turns parser events into values with two builders that take turns. Splitter sends events to
 * document_ until the streamed array opens, then to element_ until it closes; element_depth_
 * counts the containers open inside the current element, and at zero the finished element goes to
 * the callback.
 */
#include "library/json_stream.hpp"

#include <string>
#include <utility>
#include <vector>

namespace bracken::library {

namespace {

using json = nlohmann::ordered_json;

// Builds one value from parser events. Pointers on the stack stay valid: a container only
// grows while none of its children is open.
class Builder {
 public:
  // The container is attached to its parent while still empty, and its children are then written
  // in place through the pointer.
  void begin(json container) { stack_.push_back(put(std::move(container))); }
  void end() { stack_.pop_back(); }
  void key(std::string name) { key_ = std::move(name); }
  void value(json v) { put(std::move(v)); }
  bool open() const { return !stack_.empty(); }
  // Whether the innermost open container is the top-level object.
  bool at_top_object() const { return stack_.size() == 1 && stack_.front()->is_object(); }
  const std::string& last_key() const { return key_; }
  json take() { return std::move(root_); }

 private:
  json* put(json v) {
    // With nothing open the value becomes the new root, which is how one Builder serves for
    // element after element after take().
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];  // a repeated key keeps the last value, as a whole parse does
    slot = std::move(v);
    return &slot;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

class Splitter : public nlohmann::json_sax<json> {
 public:
  Splitter(std::string_view streamed, const std::function<void(json&&)>& on_element)
      : streamed_(streamed), on_element_(on_element) {}

  json take() { return document_.take(); }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t& v) override { return scalar(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override {
    // Only a direct member of the top object matches: for "sites", {"a": {"sites": []}} has two
    // containers open and is built as usual.
    if (!streaming_ && document_.at_top_object() && document_.last_key() == streamed_) {
      // Stored with value(), not begin(), so document_ has no open array that would need an end().
      document_.value(json::array());
      streaming_ = true;
      return true;
    }
    return open(json::array());
  }
  bool key(string_t& name) override {
    (element_depth_ > 0 ? element_ : document_).key(std::move(name));
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override {
    // At depth zero the bracket closes the streamed array itself; arrays within an element have
    // raised the depth to at least one.
    if (streaming_ && element_depth_ == 0) {
      streaming_ = false;
      return true;
    }
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw JsonStreamError(e.what());
  }

 private:
  bool scalar(json v) {
    if (!streaming_) document_.value(std::move(v));
    else if (element_depth_ == 0) on_element_(std::move(v));
    else element_.value(std::move(v));
    return true;
  }
  bool open(json container) {
    if (!streaming_) {
      document_.begin(std::move(container));
    } else {
      element_.begin(std::move(container));
      ++element_depth_;
    }
    return true;
  }
  bool close() {
    if (!streaming_) {
      document_.end();
    } else {
      element_.end();
      // For the element {"a": [1]} the depth goes 1, 2, 1, 0, and it is handed over at the last
      // step.
      if (--element_depth_ == 0) on_element_(element_.take());
    }
    return true;
  }

  std::string_view streamed_;
  const std::function<void(json&&)>& on_element_;
  Builder document_;
  Builder element_;
  bool streaming_ = false;
  int element_depth_ = 0;
};

}  // namespace

json read_json_streaming(std::string_view text, std::string_view streamed,
                         const std::function<void(json&&)>& on_element) {
  Splitter splitter(streamed, on_element);
  // The result needs no check, since the handlers return true and a parse error throws. Elements
  // before the error have already been handed over by then.
  json::sax_parse(text.begin(), text.end(), &splitter);
  json document = splitter.take();
  if (!document.is_object()) throw JsonStreamError("the top level is not an object");
  return document;
}

}  // namespace bracken::library
