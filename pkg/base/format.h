// Printf-style formatting with the verbs used throughout vestrion's texts:
// %d %s %v %q %w %x %X %o %f %g %e %t %c %%, with flags (- + # 0 space), width and precision.
// %q quotes text in double quotes with backslash escapes; %w prints an error's text.
//
// A literal format is checked when the call compiles: every verb must fit its argument's
// type (%w an Error), and the verbs and arguments must pair up. A format made at run time
// goes through RuntimeFormat and is checked as it is rendered instead.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vestrion::base {

class Error;

namespace fmt_detail {

struct Arg {
  enum class Kind { kInt, kUint, kDouble, kBool, kString, kError, kNone };
  Kind Tag = Kind::kNone;
  int64_t Int = 0;
  uint64_t Uint = 0;
  double Double = 0;
  bool Bool = false;
  std::string_view Str;
  const Error* Err = nullptr;
  std::string Owned;  // text converted from a value that has no stable string of its own
  bool UseOwned = false;

  std::string_view Text() const { return UseOwned ? std::string_view(Owned) : Str; }
};

// A filesystem path, recognised by its members so this header, which nearly every file
// includes, need not pull in <filesystem>.
template <typename T>
concept PathLike = requires(const T& v) {
  typename T::string_type;
  { v.native() } -> std::same_as<const typename T::string_type&>;
  { v.string() } -> std::same_as<std::string>;
  v.filename();
};

template <typename T>
concept HasStr = requires(const T& v) {
  { v.str() } -> std::convertible_to<std::string_view>;
};

// KindOf is how an argument of type T is formatted; MakeArg and the compile-time check
// both take it from here.
template <typename T>
consteval Arg::Kind KindOf() {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Arg::Kind::kBool;
  } else if constexpr (std::is_same_v<D, char>) {
    return Arg::Kind::kString;
  } else if constexpr (std::is_enum_v<D> || (std::is_integral_v<D> && std::is_signed_v<D>)) {
    return Arg::Kind::kInt;
  } else if constexpr (std::is_integral_v<D>) {
    return Arg::Kind::kUint;
  } else if constexpr (std::is_floating_point_v<D>) {
    return Arg::Kind::kDouble;
  } else if constexpr (std::is_same_v<D, Error>) {
    return Arg::Kind::kError;
  } else if constexpr (PathLike<D> || std::is_convertible_v<const D&, std::string_view> || HasStr<D>) {
    return Arg::Kind::kString;
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted");
    return Arg::Kind::kNone;
  }
}

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  a.Tag = KindOf<D>();
  if constexpr (std::is_same_v<D, bool>) {
    a.Bool = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.Owned.assign(1, v);
    a.UseOwned = true;
  } else if constexpr (std::is_enum_v<D>) {
    a.Int = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.Int = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.Uint = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.Double = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    a.Err = &v;
  } else if constexpr (PathLike<D>) {
    a.Owned = v.string();
    a.UseOwned = true;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.Str = std::string_view(v);
  } else {
    a.Owned = std::string(v.str());
    a.UseOwned = true;
  }
  return a;
}

std::string FormatArgs(std::string_view fmt, std::span<Arg> args);

// VerbFits says whether the formatter renders verb for an argument of kind, rather than a
// "%!v(kind)" marker. %w takes an Error only: an Errorf with %w means to keep a cause.
constexpr bool VerbFits(char verb, Arg::Kind kind) {
  std::string_view verbs;
  switch (kind) {
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
      verbs = "dvsxXobcqfge";
      break;
    case Arg::Kind::kDouble:
      verbs = "vgGfFeE";
      break;
    case Arg::Kind::kBool:
      verbs = "tvs";
      break;
    case Arg::Kind::kString:
      verbs = "svqxX";
      break;
    case Arg::Kind::kError:
      verbs = "svwqxX";
      break;
    case Arg::Kind::kNone:
      break;
  }
  return verbs.find(verb) != std::string_view::npos;
}

// A failed check calls one of these; the compiler names it in its message. They have no
// definition: they are never called at run time.
void FormatHasAVerbWithoutAnArgument();
void FormatHasMoreArgumentsThanVerbs();
void FormatVerbDoesNotFitItsArgument();
void FormatEndsInsideAVerb();

// CheckFormat walks fmt as FormatArgs does (flags, width, precision, verb).
template <typename... Args>
consteval void CheckFormat(std::string_view fmt) {
  constexpr std::array<Arg::Kind, sizeof...(Args)> kKinds{KindOf<Args>()...};
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    size_t j = i + 1;
    while (j < fmt.size() && std::string_view("-+#0 ").find(fmt[j]) != std::string_view::npos) ++j;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
    }
    if (j >= fmt.size()) FormatEndsInsideAVerb();
    i = j;
    if (fmt[j] == '%') continue;
    if (next >= kKinds.size()) FormatHasAVerbWithoutAnArgument();
    if (!VerbFits(fmt[j], kKinds[next])) FormatVerbDoesNotFitItsArgument();
    ++next;
  }
  if (next < kKinds.size()) FormatHasMoreArgumentsThanVerbs();
}

}  // namespace fmt_detail

// RuntimeFormat marks a format made at run time: it is not checked when the call compiles,
// and a mismatch shows as a marker such as "%!d(MISSING)" in the text.
struct RuntimeFormat {
  explicit RuntimeFormat(std::string_view t) : Text(t) {}
  std::string_view Text;
};

template <typename... Args>
class BasicFormatString {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatString(const S& s) : text_(s) {  // NOLINT(google-explicit-constructor)
    fmt_detail::CheckFormat<Args...>(text_);
  }
  BasicFormatString(RuntimeFormat f) : text_(f.Text) {}  // NOLINT(google-explicit-constructor)

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// FormatString<Args...> is the format parameter of Format, Errorf and Wrap; the arguments
// alone decide Args.
template <typename... Args>
using FormatString = BasicFormatString<std::type_identity_t<Args>...>;

// Format renders fmt with args.
template <typename... Args>
std::string Format(FormatString<Args...> fmt, const Args&... args) {
  std::array<fmt_detail::Arg, sizeof...(Args)> arr{fmt_detail::MakeArg(args)...};
  return fmt_detail::FormatArgs(fmt.text(), arr);
}

// Quote returns text in double quotes, escaping quotes, backslashes, control characters,
// non-printable characters and invalid UTF-8 bytes (the "%q" form).
std::string Quote(std::string_view text);

// FormatFloat writes a number in the shortest form that reads back to the same value,
// in plain decimal for magnitudes from 1e-6 to below 1e21 and in exponent form otherwise
// (the form JSON answers use).
std::string FormatFloat(double v);

}  // namespace vestrion::base
