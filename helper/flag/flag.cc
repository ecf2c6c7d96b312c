/*
 * Parses command-line arguments into variables that the caller owns. StringVar and BoolVar record
 * a pointer to the target under the flag's name, so targets must outlive the parsing. Parse calls
 * ParseOne with a shared index until the arguments run out, a non-flag or "--" stops it, or an
 * error comes back; whatever lies from the index on becomes the leftover arguments. Failures other
 * than a help request go through Fail, which writes the message and the usage listing before
 * handing the error back.
 */
#include "helper/flag/flag.h"

#include <unistd.h>

#include "absl/strings/str_format.h"
#include "helper/parseutil/parseutil.h"
#include "helper/strutil/strutil.h"

namespace flag {

const fault::Error ErrHelp = fault::New("flag: help requested");

namespace {

void WriteStderr(std::string_view text) {
  // One write may take only part of the text, so the loop drops what was taken and goes on with
  // the remainder.
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// An empty output function is replaced here, so output_ can be called without a check.
FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(output ? std::move(output) : Output(WriteStderr)) {}

void FlagSet::StringVar(std::string* target, const std::string& name, std::string default_value,
                        std::string usage) {
  *target = default_value;
  // default_value is moved from here, so the target has to be set first. Defining a name again
  // replaces its entry, and the earlier target is no longer bound.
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
    // Empty string defaults and false boolean defaults are left out of the listing.
    if (!f.is_bool && !f.default_text.empty())
      out += " (default " + strutil::Quote(f.default_text) + ")";
    if (f.is_bool && f.default_text == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

fault::Error FlagSet::Fail(fault::Error err) {
  output_(err.Text() + "\n");
  output_(Usage());
  return err;
}

fault::Error FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, bool& stop) {
  const std::string& arg = args[i];
  // A lone "-" counts as an ordinary argument. The index stays on the argument that stops parsing,
  // so it is kept among the leftovers.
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
  // Rejects forms such as "---x" and "-=x". The index has not moved yet, so the bad argument is
  // still the first leftover; the errors further down come after it was passed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fault::New("bad flag syntax: " + arg));
  }
  ++i;
  bool has_value = false;
  std::string value;
  // Splits at the first '=': "-a=b=c" gives name "a" and value "b=c". With "-a=" the value is
  // empty but still counts as given.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the lookup fails, so a set can define its own "help" or "h".
    if (name == "help" || name == "h") {
      output_(Usage());
      return ErrHelp;
    }
    return Fail(fault::New("flag provided but not defined: -" + name));
  }
  Flag& f = it->second;
  if (f.is_bool) {
    // A bare boolean never takes the next argument, which is then parsed on its own.
    if (!has_value) {
      *f.boolean = true;
      return {};
    }
    auto parsed = parseutil::ParseBoolText(value);
    if (!parsed.ok()) {
      return Fail(fault::Errorf("invalid boolean value %s for -%s: %s", strutil::Quote(value), name,
                                parsed.error().Text()));
    }
    *f.boolean = *parsed;
    return {};
  }
  if (!has_value) {
    if (i >= args.size()) return Fail(fault::New("flag needs an argument: -" + name));
    // The next argument is taken whatever it looks like, even with a leading '-'.
    value = args[i++];
  }
  *f.text = value;
  return {};
}

fault::Error FlagSet::Parse(const std::vector<std::string>& args) {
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
