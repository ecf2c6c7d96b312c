/*
 * Decodes one JSON value into a Value tree. DecodeJSON unpacks marked input and passes the text on
 * as a stream to DecodeJSONFromReader, where nlohmann's event parser calls Builder for each token.
 * Builder keeps a stack of open containers and puts each new value into the innermost one. The
 * caller's output is assigned only after the parse has finished without error.
 */
#include "api/jsonutil/json.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "api/compressutil/compress.h"

namespace jsonutil {

const fault::Error ErrEndOfInput = fault::New("EOF");
const fault::Error ErrNilReader = fault::New("'io.Reader' being decoded is nil");
const fault::Error ErrNilOut = fault::New("output parameter 'out' is nil");
const fault::Error ErrNilData = fault::New("'data' being decoded is nil");
const fault::Error ErrInvalidDecompressed =
    fault::New("decompressed data being decoded is invalid");

namespace {

constexpr size_t kMaxDepth = 10000;

// Builds a Value from parser events, keeping numbers as text.
class Builder {
 public:
  using json = nlohmann::json;

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value::Bool(b)); }
  bool number_integer(json::number_integer_t n) { return Put(Value::Number(std::to_string(n))); }
  bool number_unsigned(json::number_unsigned_t n) { return Put(Value::Number(std::to_string(n))); }
  // The parser also sends integers too big for 64 bits here. Taking the source text and not the
  // double keeps 0.10 and 18446744073709551616 exact.
  bool number_float(json::number_float_t, const json::string_t& text) {
    return Put(Value::Number(text));
  }
  bool string(json::string_t& s) { return Put(Value::String(std::move(s))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(size_t) { return Open(Value::FromObject({})); }
  bool key(json::string_t& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(Value::FromArray({})); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!text.empty() && text[0] == '[') {
      if (auto at = text.find("] "); at != std::string::npos) text.erase(0, at + 2);
    }
    error_ = fault::New(std::move(text));
    return false;
  }

  fault::Error error() const { return error_; }
  bool done() const { return done_; }
  Value& root() { return root_; }

 private:
  bool Put(Value v) { return Place(std::move(v)) != nullptr; }

  // Returns where the value now lives, so that Open can push it. Only the innermost open container
  // ever grows, so adding to it does not move the open ones that stack_ points to.
  Value* Place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return &root_;
    }
    Value* top = stack_.back();
    if (Array* a = top->MutableArray()) {
      a->push_back(std::move(v));
      return &a->back();
    }
    Value& slot = (*top->MutableObject())[keys_.back()];
    // Assigning also settles a repeated name: {"a":1,"a":2} ends with 2.
    slot = std::move(v);
    return &slot;
  }

  bool Open(Value container) {
    // Tested before placing, so the 10000th level opens with 9999 on the stack and the 10001st is
    // refused.
    if (stack_.size() >= kMaxDepth) {
      error_ = fault::New("exceeded max depth");
      return false;
    }
    Value* placed = Place(std::move(container));
    // Place marks the root as done, which is right for a scalar but not for a container that is
    // still open.
    done_ = false;
    stack_.push_back(placed);
    // Arrays get an unused entry too, so that keys_ and stack_ keep the same height and Close can
    // pop both.
    keys_.emplace_back();
    return true;
  }

  bool Close() {
    stack_.pop_back();
    keys_.pop_back();
    done_ = stack_.empty();
    return true;
  }

  Value root_;
  bool done_ = false;
  std::vector<Value*> stack_;      // open containers, innermost last
  std::vector<std::string> keys_;  // the pending member name of each open container
  fault::Error error_;
};

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

fault::Error DecodeJSONFromReader(std::istream* in, Value* out) {
  if (in == nullptr) return ErrNilReader;
  if (out == nullptr) return ErrNilOut;
  while (IsSpace(in->peek())) in->get();
  if (in->peek() == std::char_traits<char>::eof()) return ErrEndOfInput;
  Builder builder;
  try {
    // The false turns off strict mode, so the parser stops after one value and does not complain
    // about what follows it.
    nlohmann::json::sax_parse(*in, &builder, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& ex) {
    return fault::New(ex.what());
  }
  if (builder.error()) return builder.error();
  if (!builder.done()) return fault::New("unexpected EOF");
  *out = std::move(builder.root());
  return {};
}

fault::Error DecodeJSON(std::string_view data, Value* out) {
  if (data.empty()) return ErrNilData;
  if (out == nullptr) return ErrNilOut;
  compressutil::Decompressed d = compressutil::Decompress(data);
  if (d.error) return fault::Wrapf("failed to decompress JSON: {{err}}", d.error);
  // Valid compression of nothing, such as gzip of an empty string, gets its own error here and
  // does not reach the parser as blank text.
  if (!d.not_compressed && d.data.empty()) return ErrInvalidDecompressed;
  std::istringstream in(d.not_compressed ? std::string(data) : std::move(d.data));
  return DecodeJSONFromReader(&in, out);
}

}  // namespace jsonutil
