// The JSON codec: the writer, the decoder over parsed documents, and the definitions of
// Codec<T>. Include it only where a codec is instantiated or boost::json values are worked
// with; everything else includes json.h (see there for the encoding rules).
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/json_traits.h"
#include "pkg/base/parseint.h"
#include "pkg/base/result.h"
#include "pkg/base/strenum.h"
#include "pkg/base/timeutil.h"

namespace vestrion::base::json {

// Writer appends compact JSON to a string.
class Writer {
 public:
  // Keeps a reference to out, so the string must outlive the writer.
  explicit Writer(std::string& out, Options opts = {}) : out_(out), opts_(opts) {}

  // The comma operator fixes the order: Sep() has finished before the literal is appended.
  void Null() { Sep(), out_ += "null"; }
  void Bool(bool v) { Sep(), out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  void Timestamp(Time t);                         // RFC 3339 text, formatted straight into the output
  void Raw(std::string_view json);                // a complete JSON value, appended as it is
  void Base64(const std::vector<uint8_t>& data);  // padded standard base64, encoded in place
  void BeginObject();
  void Key(std::string_view k);
  // EscapedKey writes a key already in its written form: quoted, escaped, with the colon.
  void EscapedKey(std::string_view written);
  void EndObject();
  void BeginArray();
  void EndArray();
  void Value(const boost::json::value& v);

  // Fail records an encoding failure (NaN, an invalid raw value); the output is void then.
  void Fail(Error e) {
    // The first error wins, so a follow-on failure can't hide the cause.
    if (!err_) err_ = std::move(e);
  }
  // The write calls return nothing, so whoever drives the writer has to check this once at the
  // end, as MarshalAppend does.
  const Error& error() const { return err_; }

 private:
  void Sep();
  // Room makes space for n more bytes at once, and some to spare for what follows, so that
  // a large value is copied into the output once and not moved again by the next append.
  void Room(size_t n);
  std::string& out_;
  Options opts_;
  std::vector<bool> first_;  // one per open container: no element written yet
  bool after_key_ = false;
  Error err_;
};

// Indent re-formats compact JSON with one indent step per level and a line per element.
std::string Indent(std::string_view compact, std::string_view step = "  ");

// Base64 of bytes fields.
std::string EncodeBytes(const std::vector<uint8_t>& b);
// Read() rewraps the error's message with the path of the field, so the message itself need not
// say where the text stood.
Result<std::vector<uint8_t>> DecodeBytes(std::string_view s);

namespace detail {

// Tests only that a static JsonFields() can be called; what it returns is not checked here.
template <typename T>
concept Record = requires {
  T::JsonFields();
};

// Custom codecs: a type may bring its own WriteJson/ReadJson members.
template <typename T>
concept CustomCodec = requires(const T& c, T& m, Writer& w, const boost::json::value& v) {
  // WriteJson must work on a const object, while ReadJson has to return exactly Error. With
  // another return type the type is no custom codec and falls through to the later branches of
  // Write and Read.
  c.WriteJson(w);
  { m.ReadJson(v) } -> std::same_as<Error>;
};

// Depends on T, so the static_assert using it fires only when that branch is instantiated for a
// type.
template <typename T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

// --- Emptiness (omit-empty) ---------------------------------------------------------

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Negative zero compares equal to 0 and counts as empty; NaN does not, so it still reaches the
    // writer.
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJson> ||
                       detail::IsVector<T>::value || detail::IsMap<T>::value ||
                       detail::IsStringEnum<T>::value) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    // Only presence counts: an optional holding 0 is written, whereas a plain 0 under kOmitEmpty
    // is left out.
    return !v.has_value();
  } else {
    return false;  // records, times and custom values are never empty
  }
}

// --- Encoding -------------------------------------------------------------------------

template <typename T>
void Write(Writer& w, const T& v, unsigned flags = 0);

namespace detail {

// PlainKey: a key that is written as it is under either escaping option.
constexpr bool PlainKey(std::string_view key) {
  // Bytes from 0x80 up are refused because a key may hold invalid UTF-8 or U+2028, which are not
  // written as they stand. The three HTML characters are refused under both options, since one key
  // table serves both.
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// RecordKeys holds the written form of a record's keys ("\"id\":"), built once per record
// type by the compiler, so that encoding a record copies each key in one step.
template <typename T>
struct RecordKeys {
  // JsonFields() must be constexpr: the sizes and the text below are computed from it at compile
  // time.
  static constexpr auto kFields = T::JsonFields();
  static constexpr size_t kCount = decltype(kFields)::kSize;
  // Each key takes three bytes more than its name: two quotes and the colon. Keys id and uid need
  // 5 + 6 = 11. The leading zero keeps the fold valid for a record without fields.
  static constexpr size_t kBytes =
      kFields.Apply([](const auto&... f) { return (size_t{0} + ... + (f.Key.size() + 3)); });
  // One flag for the whole record: a single key that needs escaping sends all its keys through
  // Writer::Key.
  static constexpr bool kPlain =
      kFields.Apply([](const auto&... f) { return (true && ... && PlainKey(f.Key)); });

  struct Table {
    std::array<char, kBytes + 1> Text{};
    // Start offset of each key, plus one closing entry, so that the last key's length is a
    // difference like the others. For id and uid this holds 0, 5, 11.
    std::array<size_t, kCount + 1> At{};
  };
  static constexpr Table kTable = [] {
    Table t{};
    size_t pos = 0;
    size_t i = 0;
    kFields.Apply([&](const auto&... f) {
      (
          [&] {
            t.At[i++] = pos;
            t.Text[pos++] = '"';
            for (const char ch : f.Key) t.Text[pos++] = ch;
            t.Text[pos++] = '"';
            t.Text[pos++] = ':';
          }(),
          ...);
    });
    t.At[i] = pos;
    return t;
  }();

  // i must be below kCount. With keys id and uid, Written(1) is the 6 bytes from offset 5, the
  // quoted uid and its colon. The view points into static storage and stays valid.
  static constexpr std::string_view Written(size_t i) {
    return {kTable.Text.data() + kTable.At[i], kTable.At[i + 1] - kTable.At[i]};
  }
};

template <typename T>
void WriteRecord(Writer& w, const T& rec) {
  using Keys = RecordKeys<T>;
  w.BeginObject();
  size_t i = 0;
  // The fold over the comma operator visits the fields in declared order, which makes that the
  // order of the output.
  Keys::kFields.Apply([&](const auto&... f) {
    (
        [&] {
          // Counted before the omit test, because a skipped field still owns its slot in the key
          // table; counting later would give the fields after it the wrong keys.
          const size_t index = i++;
          const auto& member = rec.*(f.Pointer);
          // Leaves only this field's lambda; the fold goes on with the next field.
          if ((f.Flags & kOmitEmpty) != 0 && IsEmpty(member)) return;
          if constexpr (Keys::kPlain) {
            w.EscapedKey(Keys::Written(index));
          } else {
            w.Key(f.Key);
          }
          // The field's flags travel with the value, as kNullWhenEmpty is acted on by the vector
          // and map branches of Write.
          Write(w, member, f.Flags);
        }(),
        ...);
  });
  w.EndObject();
}

// The text is both what gets written and what the map branch of Write sorts by.
template <typename K>
std::string KeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(k);
  } else if constexpr (IsStringEnum<K>::value) {
    return k.str();
  } else {
    static_assert(std::is_integral_v<K>, "map keys are text or integers");
    return std::to_string(k);
  }
}

}  // namespace detail

template <typename T>
void Write(Writer& w, const T& v, unsigned flags) {
  // The first matching branch wins, so the order matters: bool stands before the integers, byte
  // vectors before other vectors, and a custom codec before a record.
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (detail::IsStringEnum<T>::value) {
    w.String(v.str());
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Timestamp(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    // An empty RawJson would leave a key with no value after it, so null stands in.
    if (v.Text.empty()) {
      w.Null();
    } else {
      w.Raw(v.Text);
    }
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Value(v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    // The flags are not looked at here, so empty bytes are not turned into null by kNullWhenEmpty.
    w.Base64(v);
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.empty() && (flags & kNullWhenEmpty) != 0) {
      w.Null();
      return;
    }
    w.BeginArray();
    // Elements are written with flags 0: inside a field marked kNullWhenEmpty, an empty inner
    // vector still comes out as [].
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    if (v.empty() && (flags & kNullWhenEmpty) != 0) {
      w.Null();
      return;
    }
    // Keys are written in text order, also for integer keys.
    std::map<std::string, const typename T::mapped_type*> sorted;
    // Points at the values instead of copying them; v does not change during the write. Integer
    // keys 9 and 10 come out as 10, 9, since "10" sorts before "9".
    for (const auto& [k, val] : v) sorted.emplace(detail::KeyText(k), &val);
    w.BeginObject();
    for (const auto& [k, val] : sorted) {
      w.Key(k);
      Write(w, *val);
    }
    w.EndObject();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      // The flags reach the held value, so a present but empty vector under kNullWhenEmpty is
      // written as null, just like an absent one.
      Write(w, *v, flags);
    }
  } else if constexpr (detail::CustomCodec<T>) {
    v.WriteJson(w);
  } else if constexpr (detail::Record<T>) {
    Codec<T>::Write(w, v, flags);  // compiled once, with the record's group
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type has no JSON form");
  }
}

// --- Decoding -------------------------------------------------------------------------

// Path tracks where in the document a decode is, for error texts.
class Path {
 public:
  // Stores a view, not a copy: the key must stay alive until Pop. ReadRecord passes the field's
  // declared key, the map branch of Read a key inside the document.
  void Push(std::string_view key) { parts_.push_back(key); }
  // Needs a matching Push before it; pop_back on an empty vector is undefined.
  void Pop() { parts_.pop_back(); }
  std::string Text() const;

 private:
  std::vector<std::string_view> parts_;
};

namespace detail {

// want is the type name shown in the message, such as "string" in "cannot unmarshal number 5 into
// field inner.name of type string".
Error TypeError(const boost::json::value& v, std::string_view want, const Path& path);
Error ValueError(std::string_view what, const Path& path);
// ReadRecord asks this only after the exact look-up has failed, so an exact key beats one that
// differs in case. Null means no match.
const boost::json::value* FindKeyFolded(const boost::json::object& obj, std::string_view key);

template <typename I>
Error ReadInt(const boost::json::value& v, I& out, const Path& path, std::string_view name) {
  using L = std::numeric_limits<I>;
  if (v.is_int64()) {
    const int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (x < static_cast<int64_t>(L::min()) || x > static_cast<int64_t>(L::max())) {
        return TypeError(v, name, path);
      }
    } else {
      // The sign is tested before the cast: as uint64_t, -1 would become the largest value and
      // pass the limit for a 64-bit field.
      if (x < 0 || static_cast<uint64_t>(x) > static_cast<uint64_t>(L::max())) {
        return TypeError(v, name, path);
      }
    }
    out = static_cast<I>(x);
    return {};
  }
  if (v.is_uint64()) {
    const uint64_t x = v.get_uint64();
    // The parser stores integers above the int64 range this way: 9223372036854775808 is refused
    // for int64_t and accepted for uint64_t.
    if (x > static_cast<uint64_t>(L::max())) return TypeError(v, name, path);
    out = static_cast<I>(x);
    return {};
  }
  return TypeError(v, name, path);
}

// Chosen by width and sign, so distinct C++ types of equal width, such as long and long long on
// 64-bit Linux, share one name.
template <typename I>
constexpr std::string_view IntName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 8) return "int64";
    if constexpr (sizeof(I) == 4) return "int32";
    if constexpr (sizeof(I) == 2) return "int16";
    return "int8";
  } else {
    if constexpr (sizeof(I) == 8) return "uint64";
    if constexpr (sizeof(I) == 4) return "uint32";
    if constexpr (sizeof(I) == 2) return "uint16";
    return "uint8";
  }
}

}  // namespace detail

template <typename T>
Error Read(const boost::json::value& v, T& out, Path& path);

namespace detail {

template <typename T>
Error ReadRecord(const boost::json::value& v, T& rec, Path& path) {
  // A null leaves the record as it was; no field is reset.
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "object", path);
  const boost::json::object& obj = v.get_object();
  Error err;
  T::JsonFields().Apply([&](const auto&... f) {
    (
        [&] {
          // The fold can't be broken off, so after an error the remaining fields fall through
          // here. Fields read before the error keep their new values.
          if (err) return;
          const boost::json::value* fv = obj.if_contains(f.Key);
          if (fv == nullptr) fv = FindKeyFolded(obj, f.Key);
          // An absent key leaves the field's earlier value in place, which matters when a record
          // is reused.
          if (fv == nullptr) return;
          path.Push(f.Key);
          err = Read(*fv, rec.*(f.Pointer), path);
          // Runs after a failure too; the error text was already built inside Read while the key
          // was on the path.
          path.Pop();
        }(),
        ...);
  });
  return err;
}

}  // namespace detail

template <typename T>
Error Read(const boost::json::value& v, T& out, Path& path) {
  using namespace detail;  // NOLINT(google-build-using-namespace)
  // Optionals, custom codecs and records are handled ahead of the general null test, since each
  // treats null in its own way.
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Decoding into a fresh value leaves out untouched on failure, and a record in an optional
    // starts from its defaults instead of merging into the old one.
    typename T::value_type inner{};
    if (Error e = Read(v, inner, path)) return e;
    out = std::move(inner);
    return {};
  } else if constexpr (CustomCodec<T>) {
    // ReadJson gets no path, so its error is given the position here. It also has to deal with
    // null itself.
    if (Error e = out.ReadJson(v)) return ValueError(e.Message(), path);
    return {};
  } else if constexpr (Record<T>) {
    return Codec<T>::Read(v, out, path);  // compiled once, with the record's group
  } else {
    if (v.is_null()) {
      // Null empties lists, byte vectors and maps; the other types handled below, RawJson
      // included, keep the value they had.
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeError(v, "bool", path);
      out = v.get_bool();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInt(v, out, path, IntName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return TypeError(v, "float64", path);
      // Numbers stored as integers are accepted as well, so 1 is fine for a double field.
      out = static_cast<T>(v.to_number<double>());
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, "string", path);
      out.assign(v.get_string().data(), v.get_string().size());
      return {};
    } else if constexpr (IsStringEnum<T>::value) {
      if (!v.is_string()) return TypeError(v, "string", path);
      out = T(std::string_view(v.get_string()));
      return {};
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!v.is_string()) return TypeError(v, "time", path);
      auto t = ParseRFC3339(std::string_view(v.get_string()));
      if (!t) return ValueError(t.error().Message(), path);
      out = *t;
      return {};
    } else if constexpr (std::is_same_v<T, RawJson>) {
      // The writer appends, so text from an earlier decode has to go first. The text is rebuilt
      // from the parsed value, so the spacing of the source is not kept.
      out.Text.clear();
      Writer w(out.Text, Options{.EscapeHTML = false});
      w.Value(v);
      return {};
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
      // The copy lives in out's own memory resource, so it does not depend on the document's
      // memory.
      out = v;
      return {};
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      if (!v.is_string()) return TypeError(v, "[]byte", path);
      auto b = DecodeBytes(std::string_view(v.get_string()));
      if (!b) return ValueError(b.error().Message(), path);
      out = std::move(*b);
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(v, "array", path);
      const auto& arr = v.get_array();
      // Collected apart and moved into out at the end, so that a bad element leaves the old list
      // whole.
      T result;
      result.reserve(arr.size());
      for (const auto& e : arr) {
        typename T::value_type item{};
        // No index is pushed, so the error names the list field but not which element failed.
        if (Error err = Read(e, item, path)) return err;
        result.push_back(std::move(item));
      }
      out = std::move(result);
      return {};
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return TypeError(v, "object", path);
      T result;
      for (const auto& kv : v.get_object()) {
        typename T::mapped_type item{};
        path.Push(kv.key());
        Error err = Read(kv.value(), item, path);
        // Popped before the key is parsed: a bad integer key is reported against the map itself,
        // with the key quoted in the message.
        path.Pop();
        if (err) return err;
        using K = typename T::key_type;
        if constexpr (std::is_integral_v<K>) {
          const std::string_view ks(kv.key());
          const Result<K> key = ParseInt<K>(ks);
          if (!key) return ValueError("invalid map key " + std::string(ks), path);
          // emplace keeps the first entry if two keys come out equal.
          result.emplace(*key, std::move(item));
        } else {
          result.emplace(K(std::string_view(kv.key())), std::move(item));
        }
      }
      out = std::move(result);
      return {};
    } else {
      static_assert(kAlwaysFalse<T>, "type has no JSON form");
    }
  }
}

// Parse reads JSON text into a document; syntax errors carry the parser's text.
Result<boost::json::value> Parse(std::string_view text);

// --- Codec<T> -------------------------------------------------------------------------

template <typename T>
Result<std::string> Codec<T>::Marshal(const T& v, Options opts) {
  std::string out;
  if (auto r = Codec<T>::MarshalAppend(out, v, opts); !r) return r.error();
  return out;
}

template <typename T>
Result<void> Codec<T>::MarshalAppend(std::string& out, const T& v, Options opts) {
  // out may already hold text, so a failure must cut back to this length and not to zero.
  const size_t start = out.size();
  Writer w(out, opts);
  Codec<T>::Write(w, v, 0);
  if (w.error()) {
    out.resize(start);
    return w.error();
  }
  return {};
}

template <typename T>
Result<void> Codec<T>::UnmarshalInto(std::string_view text, T& out) {
  // A syntax error returns before out is touched; a later decode error can leave a record partly
  // filled.
  auto doc = Parse(text);
  if (!doc) return doc.error();
  return Codec<T>::FromValue(*doc, out);
}

template <typename T>
Result<void> Codec<T>::FromValue(const boost::json::value& v, T& out) {
  Path path;
  if (Error e = Codec<T>::Read(v, out, path)) return e;
  return {};
}

template <typename T>
void Codec<T>::Write(Writer& w, const T& v, unsigned flags) {
  // Records have to go to WriteRecord directly: json::Write sends them back to this function, and
  // the two would call each other without end.
  if constexpr (detail::Record<T> && !detail::CustomCodec<T>) {
    detail::WriteRecord(w, v);
  } else {
    json::Write(w, v, flags);
  }
}

template <typename T>
Error Codec<T>::Read(const boost::json::value& v, T& out, Path& path) {
  // The same split as in Write: json::Read hands records to this function, so it must not hand
  // them back.
  if constexpr (detail::Record<T> && !detail::CustomCodec<T>) {
    return detail::ReadRecord(v, out, path);
  } else {
    return json::Read(v, out, path);
  }
}

}  // namespace vestrion::base::json
