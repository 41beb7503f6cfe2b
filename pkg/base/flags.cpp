/*
 * Implements a command-line parser that writes straight into the caller's variables. Registering a
 * flag stores its default in the destination at once and keeps a setter that captures the
 * destination's address, so the variable must stay alive and in place until parsing is over. Parse
 * finds each name in flags_, runs its setter, and records names in given_ and leftovers in rest_.
 * ParseMain turns the outcome into printed text and an exit status. Flags must be registered
 * before parsing.
 */
#include "pkg/base/flags.h"

#include <cstdlib>
#include <iostream>

#include "pkg/base/parseint.h"

namespace vestrion::base {
namespace {

// Only these exact spellings count; "yes" or "tRUE" is an error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return New("parse error");
}

template <typename I>
Error SetInt(std::string_view s, I& out) {
  const auto v = ParseInt<I>(s);
  // A range error keeps its own text so the user learns the number was too large or small; other
  // failures become "parse error". The destination is unchanged in both cases.
  if (!v) return v.error().Is(ErrRange) ? v.error() : New("parse error");
  out = *v;
  return {};
}

}  // namespace

void FlagSet::Add(std::string name, Flag f) {
  // Registering a name again replaces the earlier flag, though the earlier destination keeps the
  // default it was given.
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::String(std::string* dst, std::string name, std::string def, std::string usage) {
  *dst = def;
  Flag f{.Usage = std::move(usage), .Type = "string", .DefText = Quote(def), .ZeroDefault = def.empty()};
  f.Set = [dst](std::string_view v) {
    dst->assign(v);
    return Error();
  };
  Add(std::move(name), std::move(f));
}

void FlagSet::Bool(bool* dst, std::string name, bool def, std::string usage) {
  *dst = def;
  // The empty type keeps a type word out of the usage line, and IsBool stops Parse from taking the
  // next argument as a value.
  Flag f{.Usage = std::move(usage),
         .Type = "",
         .DefText = def ? "true" : "false",
         .IsBool = true,
         .ZeroDefault = !def};
  f.Set = [dst](std::string_view v) {
    auto b = ParseBool(v);
    if (!b) return b.error();
    *dst = *b;
    return Error();
  };
  Add(std::move(name), std::move(f));
}

void FlagSet::Int(int64_t* dst, std::string name, int64_t def, std::string usage) {
  *dst = def;
  Flag f{.Usage = std::move(usage), .Type = "int", .DefText = std::to_string(def), .ZeroDefault = def == 0};
  f.Set = [dst](std::string_view v) { return SetInt(v, *dst); };
  Add(std::move(name), std::move(f));
}

void FlagSet::Int(int* dst, std::string name, int def, std::string usage) {
  *dst = def;
  Flag f{.Usage = std::move(usage), .Type = "int", .DefText = std::to_string(def), .ZeroDefault = def == 0};
  // The integer type is deduced from the destination, so this overload checks against the range of
  // int, not int64_t.
  f.Set = [dst](std::string_view v) { return SetInt(v, *dst); };
  Add(std::move(name), std::move(f));
}

void FlagSet::Uint(uint64_t* dst, std::string name, uint64_t def, std::string usage) {
  *dst = def;
  Flag f{.Usage = std::move(usage), .Type = "uint", .DefText = std::to_string(def), .ZeroDefault = def == 0};
  f.Set = [dst](std::string_view v) { return SetInt(v, *dst); };
  Add(std::move(name), std::move(f));
}

void FlagSet::DurationFlag(Duration* dst, std::string name, Duration def, std::string usage) {
  *dst = def;
  Flag f{.Usage = std::move(usage),
         .Type = "duration",
         .DefText = FormatDuration(def),
         .ZeroDefault = def.count() == 0};
  f.Set = [dst](std::string_view v) {
    auto d = ParseDuration(v);
    if (!d) return New("parse error");
    *dst = *d;
    return Error();
  };
  Add(std::move(name), std::move(f));
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  // Results of an earlier call are dropped, but destinations aren't reset to their defaults. After
  // an error, flags handled before it keep their new values.
  rest_.clear();
  given_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument counts as a non-flag and ends parsing.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // "---x" leaves the name "-x" after two dashes are removed, and "-=v" leaves "=v"; both are
    // rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", a);
    std::optional<std::string> value;
    // The split is at the first '=', so "-a=b=c" gives "b=c". "-a=" gives an empty value, which
    // the optional keeps distinct from no value.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is tried only after the lookup fails, so a program may define its own "h" or "help"
      // flag.
      if (name == "help" || name == "h") return ErrHelp;
      return Errorf("flag provided but not defined: -%s", name);
    }
    Flag& f = it->second;
    if (f.IsBool) {
      // A boolean takes a value only through '='. In "-version false" the flag becomes true and
      // "false" ends parsing as the first leftover.
      if (value) {
        if (Error e = f.Set(*value)) return Errorf("invalid boolean value %q for -%s: %s", *value, name, e);
      } else {
        (void)f.Set("true");
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return Errorf("flag needs an argument: -%s", name);
        // The next argument is taken even if it starts with a dash: "-node-config -version" stores
        // "-version" as the path.
        value = args[++i];
      }
      if (Error e = f.Set(*value)) return Errorf("invalid value %q for flag -%s: %s", *value, name, e);
    }
    // Reached only after the setter succeeded. A repeated flag is listed twice and its last value
    // wins.
    given_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& g : given_) {
    if (g == name) return true;
  }
  return false;
}

std::string FlagSet::Usage() const {
  if (usage_fn_) return usage_fn_();
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.Type.empty()) line += " " + f.Type;
    // Short names fit the usage on the same line after a tab.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f.Usage;
    // The replacement is six characters long and itself starts with a newline, so the search
    // resumes past it; otherwise it would find the same newline forever.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6)
      usage.replace(p, 1, "\n    \t");
    line += usage;
    if (!f.ZeroDefault) line += " (default " + f.DefText + ")";
    out += line + "\n";
  }
  return out;
}

std::optional<int> FlagSet::ParseMain(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  auto r = Parse(args);
  // An empty result tells the caller to go on; a number is the exit status to use.
  if (r) return std::nullopt;
  if (r.error().Is(ErrHelp)) {
    std::cerr << Usage();
    return 0;
  }
  std::cerr << r.error().Message() << "\n" << Usage();
  return 2;
}

std::string EnvOr(const char* var, std::string def) {
  const char* v = std::getenv(var);  // NOLINT(concurrency-mt-unsafe): read at start-up only
  if (v != nullptr && *v != '\0') return v;
  return def;
}

}  // namespace vestrion::base
