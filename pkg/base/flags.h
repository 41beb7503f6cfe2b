// Command-line flags: "-name value", "-name=value", "--name" forms, boolean flags by name
// alone, parsing stops at the first non-flag argument or after "--".
// "-h" and "-help" print the usage text (exit status 0); an unknown flag or a bad value
// prints the error and the usage text (exit status 2).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::base {

// ErrHelp is returned by Parse when -h or -help was given.
inline const Error ErrHelp = Sentinel("flag: help requested");

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string* dst, std::string name, std::string def, std::string usage);
  void Bool(bool* dst, std::string name, bool def, std::string usage);
  void Int(int64_t* dst, std::string name, int64_t def, std::string usage);
  void Int(int* dst, std::string name, int def, std::string usage);
  void Uint(uint64_t* dst, std::string name, uint64_t def, std::string usage);
  void DurationFlag(Duration* dst, std::string name, Duration def, std::string usage);

  // Parse reads args (without the program name). Errors: ErrHelp, or a text such as
  // "flag provided but not defined: -x".
  Result<void> Parse(const std::vector<std::string>& args);
  // Args are the arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Set reports whether a flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // Usage is "Usage of <name>:" followed by each flag, sorted by name, with its type,
  // usage text and non-zero default.
  std::string Usage() const;
  void SetUsage(std::function<std::string()> fn) { usage_fn_ = std::move(fn); }

  // ParseMain parses argv[1..] for a main routine. On -h/-help it prints the usage to
  // standard error and returns 0; on a bad command line it prints the error and the usage
  // to standard error and returns 2; otherwise it returns nullopt and the program goes on.
  std::optional<int> ParseMain(int argc, const char* const* argv);

 private:
  struct Flag {
    std::string Usage;
    std::string Type;  // "string", "int", "duration", "" for bool
    std::string DefText;
    bool IsBool = false;
    bool ZeroDefault = true;
    std::function<Error(std::string_view)> Set;
  };
  void Add(std::string name, Flag f);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
  std::function<std::string()> usage_fn_;
};

// EnvOr returns the environment variable's value when set and not empty, else def.
std::string EnvOr(const char* var, std::string def);

}  // namespace vestrion::base
