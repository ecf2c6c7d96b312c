// A command-line flag parser with the conventional single/double-dash syntax.
//
// A flag is written "-name" or "--name", followed by its value as the next argument or by
// "=value" in the same argument; a boolean flag takes only the bare form (true) or "=value".
// Parsing stops at the first argument that is not a flag, or after "--". Errors are reported to
// the caller (and written, with a usage listing, to the set's output); flags parsed before the
// fault keep their values.
//
// Thread-safety: a FlagSet is used from one thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "helper/fault/error.h"

namespace flag {

// Returned by Parse for "-h" or "-help" when no such flag is defined: "flag: help requested".
extern const fault::Error ErrHelp;

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // `output` receives error messages and the usage listing; by default standard error (fd 2).
  explicit FlagSet(std::string name, Output output = nullptr);

  // Defines a flag bound to `*target`, which is set to `default_value` now.
  void StringVar(std::string* target, const std::string& name, std::string default_value,
                 std::string usage);
  void BoolVar(bool* target, const std::string& name, bool default_value, std::string usage);

  // Parses `args` (the arguments after the program name).
  fault::Error Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Name() const { return name_; }

  // "Usage of NAME:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string usage;
    std::string default_text;
  };

  // Parses one flag at args[i]; advances i past what it used. Returns true when it stopped.
  fault::Error ParseOne(const std::vector<std::string>& args, size_t& i, bool& stop);
  fault::Error Fail(fault::Error err);

  std::string name_;
  Output output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace flag
