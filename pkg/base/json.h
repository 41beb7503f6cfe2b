// JSON for plain records: the declarations that record headers and callers need.
//
// A record declares its fields once, in order, with their keys and options:
//
//   struct Package {
//     int64_t ID = 0;
//     std::string Name;
//     std::optional<int64_t> OwnerAccountID;
//     base::Time CreatedAt;
//     static constexpr auto JsonFields() {
//       using base::json::Field;
//       return base::json::Fields(Field("id", &Package::ID), Field("name", &Package::Name),
//                                 Field("owner_account_id", &Package::OwnerAccountID,
//                                       base::json::kOmitEmpty),
//                                 Field("created_at", &Package::CreatedAt));
//     }
//   };
//   Result<std::string> text = base::json::Marshal(pkg);
//   Result<Package> back = base::json::Unmarshal<Package>(*text);
//
// This header only declares the codec; its definitions live in json_codec.h, which pulls in
// the JSON parser. A record group lists its records in one X-macro in its header, declares
// their codecs there with VESTRION_JSON_EXTERN and instantiates them in one source file with
// VESTRION_JSON_INSTANTIATE, so callers compile against declarations only:
//
//   // pkg/foo/records.h
//   #define VESTRION_FOO_RECORDS(X) X(vestrion::foo::Package) X(vestrion::foo::Quota)
//   VESTRION_FOO_RECORDS(VESTRION_JSON_EXTERN)
//
//   // pkg/foo/records_json.cpp
//   #include "pkg/base/json_codec.h"
//   #include "pkg/foo/records.h"
//   VESTRION_FOO_RECORDS(VESTRION_JSON_INSTANTIATE)
//
// A file that encodes or decodes a type no group instantiates (a list, a handler's own
// answer record) includes json_codec.h; without it the link fails on the missing
// vestrion::base::json::Codec<T> member.
//
// Encoding: keys in declaration order; kOmitEmpty leaves out 0, false, "", empty lists and
// maps, absent optionals and empty raw JSON (records and times are never empty, so times
// are always written); empty lists are [] unless kNullWhenEmpty; maps sort their keys;
// byte vectors are padded standard base64; times are RFC 3339 UTC with trimmed fraction;
// "<", ">" and "&" are escaped as \u003c, \u003e, \u0026 unless Options say otherwise.
//
// Decoding is strict about types: a number out of the field's range, a fraction for an
// integer, or a value of another JSON type fails the whole decode. Unknown keys are
// ignored, absent keys leave the field alone, and null leaves any field alone except
// optionals (reset), lists and maps (cleared). Keys match exactly, else ignoring ASCII case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/result.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace vestrion::base::json {

enum Flag : unsigned {
  kOmitEmpty = 1U << 0,
  kNullWhenEmpty = 1U << 1,  // an empty list or map is written as null
};

template <typename T, typename M>
struct FieldDef {
  using Record = T;
  using Member = M;
  std::string_view Key;
  M T::*Pointer;
  unsigned Flags;
};

template <typename T, typename M>
constexpr FieldDef<T, M> Field(std::string_view key, M T::*member, unsigned flags = 0) {
  return {key, member, flags};
}

namespace detail {

template <size_t I, typename F>
struct FieldSlot {
  F Field;
};

template <typename Seq, typename... F>
struct FieldListOf;

// A flat aggregate rather than std::tuple: a record header holds hundreds of field lists,
// and every std::tuple instantiation costs the compiler far more than this.
template <size_t... I, typename... F>
struct FieldListOf<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
  static constexpr size_t kSize = sizeof...(F);

  // Apply calls fn with every field, in declaration order.
  template <typename Fn>
  constexpr decltype(auto) Apply(Fn&& fn) const {
    return std::forward<Fn>(fn)(static_cast<const FieldSlot<I, F>&>(*this).Field...);
  }
};

}  // namespace detail

// FieldList is what a record's JsonFields returns.
template <typename... F>
using FieldList = detail::FieldListOf<std::index_sequence_for<F...>, F...>;

template <typename... F>
constexpr FieldList<F...> Fields(F... f) {
  return FieldList<F...>{{f}...};
}

// Concat joins field lists, as a derived record's JsonFields does with its base's.
template <typename A, typename B>
constexpr auto Concat(const A& a, const B& b) {
  return a.Apply(
      [&](const auto&... x) { return b.Apply([&](const auto&... y) { return Fields(x..., y...); }); });
}
template <typename A, typename B, typename C, typename... Rest>
constexpr auto Concat(const A& a, const B& b, const C& c, const Rest&... rest) {
  return Concat(Concat(a, b), c, rest...);
}

// RawJson holds one JSON value as text, written verbatim (empty: null).
struct RawJson {
  std::string Text;
  bool empty() const { return Text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

struct Options {
  bool EscapeHTML = true;
};

class Writer;
class Path;

// Codec<T> encodes and decodes one type. Its members are defined in json_codec.h.
template <typename T>
struct Codec {
  static Result<std::string> Marshal(const T& v, Options opts);
  static Result<void> MarshalAppend(std::string& out, const T& v, Options opts);
  static Result<void> UnmarshalInto(std::string_view text, T& out);
  static Result<void> FromValue(const boost::json::value& v, T& out);
  static void Write(Writer& w, const T& v, unsigned flags);
  static Error Read(const boost::json::value& v, T& out, Path& path);
};

// Marshal encodes a value as compact JSON text.
template <typename T>
Result<std::string> Marshal(const T& v, Options opts = {}) {
  return Codec<T>::Marshal(v, opts);
}

// MarshalAppend encodes a value as compact JSON at the end of out, which keeps its capacity
// from call to call when the caller reuses it. On failure out is left as it was.
template <typename T>
Result<void> MarshalAppend(std::string& out, const T& v, Options opts = {}) {
  return Codec<T>::MarshalAppend(out, v, opts);
}

// UnmarshalInto decodes text into out (fields absent from the text keep their values).
template <typename T>
Result<void> UnmarshalInto(std::string_view text, T& out) {
  return Codec<T>::UnmarshalInto(text, out);
}

template <typename T>
Result<T> Unmarshal(std::string_view text) {
  T out{};
  if (auto r = Codec<T>::UnmarshalInto(text, out); !r) return r.error();
  return out;
}

// FromValue decodes a parsed document into out.
template <typename T>
Result<void> FromValue(const boost::json::value& v, T& out) {
  return Codec<T>::FromValue(v, out);
}

// Document parses JSON text into a value held in memory it keeps from one parse to the next,
// so that a connection parsing large frames one after another does not fault fresh pages in
// for each. The value lives until the next Parse or the document's end.
class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parse reads text (the errors are those of Parse in json_codec.h); on failure the value
  // is null.
  Result<void> Parse(std::string_view text);
  const boost::json::value& Value() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vestrion::base::json

// The codec of T is defined in one source file of its group (VESTRION_JSON_INSTANTIATE);
// VESTRION_JSON_EXTERN in the group's header keeps every other file from compiling it again.
// Both stand at global scope.
#define VESTRION_JSON_EXTERN(T) extern template struct vestrion::base::json::Codec<T>;
#define VESTRION_JSON_INSTANTIATE(T) template struct vestrion::base::json::Codec<T>;

// Plain values that calls and tests encode on their own.
#define VESTRION_JSON_PLAIN_TYPES(X) \
  X(std::string) X(bool) X(int64_t) X(uint64_t) X(vestrion::base::json::RawJson)
VESTRION_JSON_PLAIN_TYPES(VESTRION_JSON_EXTERN)
