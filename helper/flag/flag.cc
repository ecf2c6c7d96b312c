#include "helper/flag/flag.h"

#include <unistd.h>

#include "absl/strings/str_format.h"

namespace flag {

const errwrap::Error ErrHelp = errwrap::New("flag: help requested");

namespace {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Length of the valid UTF-8 sequence at the start of `s` (0 when invalid).
size_t Utf8Length(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    size_t len = Utf8Length(text);
    if (len > 1) {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += absl::StrFormat("\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
  return out;
}

errwrap::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return errwrap::New("strconv.ParseBool: parsing " + Quote(text) + ": invalid syntax");
}

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(output ? std::move(output) : Output(WriteStderr)) {}

void FlagSet::StringVar(std::string* target, const std::string& name, std::string default_value,
                        std::string usage) {
  *target = default_value;
  flags_[name] = Flag{false, target, nullptr, std::move(usage), std::move(default_value)};
}

void FlagSet::BoolVar(bool* target, const std::string& name, bool default_value,
                      std::string usage) {
  *target = default_value;
  flags_[name] = Flag{true, nullptr, target, std::move(usage), default_value ? "true" : "false"};
}

std::string FlagSet::Usage() const {
  std::string out = absl::StrFormat("Usage of %s:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.usage;
    if (!f.is_bool && !f.default_text.empty()) out += " (default " + Quote(f.default_text) + ")";
    if (f.is_bool && f.default_text == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

errwrap::Error FlagSet::Fail(errwrap::Error err) {
  output_(err.Text() + "\n");
  output_(Usage());
  return err;
}

errwrap::Error FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, bool& stop) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;
    return {};
  }
  size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++i;
      stop = true;
      return {};
    }
  }
  std::string name = arg.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(errwrap::New("bad flag syntax: " + arg));
  }
  ++i;
  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      output_(Usage());
      return ErrHelp;
    }
    return Fail(errwrap::New("flag provided but not defined: -" + name));
  }
  Flag& f = it->second;
  if (f.is_bool) {
    if (!has_value) {
      *f.boolean = true;
      return {};
    }
    auto parsed = ParseBool(value);
    if (!parsed.ok()) {
      return Fail(errwrap::Errorf("invalid boolean value %s for -%s: %s", Quote(value), name,
                                  parsed.error().Text()));
    }
    *f.boolean = *parsed;
    return {};
  }
  if (!has_value) {
    if (i >= args.size()) return Fail(errwrap::New("flag needs an argument: -" + name));
    value = args[i++];
  }
  *f.text = value;
  return {};
}

errwrap::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  bool stop = false;
  while (i < args.size()) {
    if (auto err = ParseOne(args, i, stop)) {
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return err;
    }
    if (stop) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

}  // namespace flag
