// Printf-style formatting with the verbs used throughout vestrion's texts:
// %d %s %v %q %w %x %X %o %f %g %e %t %c %%, with flags (- + # 0 space), width and precision.
// %q quotes text in double quotes with backslash escapes; %w prints an error's text.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vestrion::base {

class Error;

namespace fmt_detail {

struct Arg {
  enum class Kind { kInt, kUint, kDouble, kBool, kString, kError, kNone };
  Kind kind = Kind::kNone;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string_view s;
  const Error* e = nullptr;
  std::string owned;  // text converted from a value that has no stable string of its own
  bool use_owned = false;

  std::string_view text() const { return use_owned ? std::string_view(owned) : s; }
};

template <typename T>
concept HasStr = requires(const T& v) {
  { v.str() } -> std::convertible_to<std::string_view>;
};

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::kString;
    a.owned.assign(1, v);
    a.use_owned = true;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kDouble;
    a.d = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::Kind::kError;
    a.e = &v;
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    a.kind = Arg::Kind::kString;
    a.owned = v.string();
    a.use_owned = true;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::Kind::kString;
    a.s = std::string_view(v);
  } else if constexpr (HasStr<D>) {
    a.kind = Arg::Kind::kString;
    a.owned = std::string(v.str());
    a.use_owned = true;
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted");
  }
  return a;
}

std::string FormatArgs(std::string_view fmt, std::span<Arg> args);

}  // namespace fmt_detail

// Format renders fmt with args. A mismatch between verbs and arguments never fails;
// it prints a marker such as "%!d(MISSING)" so that a wrong format is visible in the text.
template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::array<fmt_detail::Arg, sizeof...(Args)> arr{fmt_detail::MakeArg(args)...};
  return fmt_detail::FormatArgs(fmt, arr);
}

// Quote returns text in double quotes, escaping quotes, backslashes, control characters,
// non-printable characters and invalid UTF-8 bytes (the "%q" form).
std::string Quote(std::string_view text);

// FormatFloat writes a number in the shortest form that reads back to the same value,
// in plain decimal for magnitudes from 1e-6 to below 1e21 and in exponent form otherwise
// (the form JSON answers use).
std::string FormatFloat(double v);

}  // namespace vestrion::base
