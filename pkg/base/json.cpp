#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"

namespace vestrion::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Byte classes of the escaper: a run of kPlain bytes is copied in one append.
enum ByteClass : uint8_t {
  kPlain,      // printable ASCII written as it is
  kEscaped,    // control characters, '"' and '\\'
  kHtml,       // '<', '>' and '&': escaped unless HTML-safe output is off
  kMultiByte,  // the first byte of a UTF-8 sequence, or a stray continuation byte
};

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < t.size(); ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      t[c] = kEscaped;
    } else if (c == '<' || c == '>' || c == '&') {
      t[c] = kHtml;
    } else if (c >= 0x80) {
      t[c] = kMultiByte;
    } else {
      t[c] = kPlain;
    }
  }
  return t;
}();

// Utf8Length is the length of the valid UTF-8 sequence at p, or 0 when the bytes there are
// no valid sequence (overlong, surrogate, beyond U+10FFFF or cut short). cp is its code point.
size_t Utf8Length(const char* p, const char* end, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(*p);
  size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const std::array<char, 6> u = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u.data(), u.size());
    }
  }
}

// AppendEscaped writes s as a JSON string. Valid UTF-8 is copied except U+2028 and U+2029,
// which break script contexts and are always escaped; each byte of an invalid sequence
// becomes U+FFFD.
void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    const uint8_t cls = kByteClass[c];
    if (cls == kPlain || (cls == kHtml && !escape_html)) {
      ++p;
      continue;
    }
    if (cls == kMultiByte) {
      uint32_t cp = 0;
      const size_t len = Utf8Length(p, end, cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        p += len;
        continue;
      }
      out.append(run, p);
      if (len == 0) {
        out += "\\ufffd";
        ++p;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        p += len;
      }
      run = p;
      continue;
    }
    out.append(run, p);
    AppendEscapedByte(out, c);
    run = ++p;
  }
  out.append(run, p);
  out += '"';
}

}  // namespace

void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::Int(int64_t v) {
  Sep();
  std::array<char, 24> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  out_.append(buf.data(), end);
}

void Writer::Uint(uint64_t v) {
  Sep();
  std::array<char, 24> buf{};
  const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  out_.append(buf.data(), end);
}

void Writer::Double(double v) {
  Sep();
  if (std::isnan(v) || std::isinf(v)) {
    Fail(Errorf("json: unsupported value: %v", v));
    out_ += "null";
    return;
  }
  out_ += FormatFloat(v);
}

void Writer::Room(size_t n) {
  constexpr size_t kSpare = 1024;
  if (out_.capacity() - out_.size() >= n) return;
  out_.reserve(std::max(out_.size() + n + kSpare, 2 * out_.capacity()));  // still grows geometrically
}

void Writer::String(std::string_view v) {
  Sep();
  Room(v.size() + 2);
  AppendEscaped(out_, v, opts_.EscapeHTML);
}

void Writer::Timestamp(Time t) {
  Sep();
  // Time text is digits, '-', ':', 'T', '.' and 'Z': nothing to escape.
  out_ += '"';
  AppendRFC3339Nano(out_, t);
  out_ += '"';
}

void Writer::Raw(std::string_view json) {
  Sep();
  Room(json.size());
  out_ += json;
}

void Writer::Base64(const std::vector<uint8_t>& data) {
  Sep();
  // The alphabet and "=" need no escaping.
  Room((data.size() + 2) / 3 * 4 + 3);
  out_ += '"';
  AppendBase64(out_, AsText(data), B64::kStd);
  out_ += '"';
}

void Writer::BeginObject() {
  Sep();
  out_ += '{';
  first_.push_back(true);
}

void Writer::Key(std::string_view k) {
  Sep();
  AppendEscaped(out_, k, opts_.EscapeHTML);
  out_ += ':';
  after_key_ = true;
}

void Writer::EscapedKey(std::string_view written) {
  Sep();
  out_ += written;
  after_key_ = true;
}

void Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void Writer::BeginArray() {
  Sep();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      return;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      return;
    case boost::json::kind::int64:
      Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      Double(v.get_double());
      return;
    case boost::json::kind::string:
      String(std::string_view(v.get_string()));
      return;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      return;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(kv.key());
        Value(kv.value());
      }
      EndObject();
      return;
  }
}

std::string Indent(std::string_view compact, std::string_view step) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int d) {
    out += '\n';
    for (int k = 0; k < d; ++k) out += step;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        // Empty containers stay on one line.
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          ++i;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EncodeBytes(const std::vector<uint8_t>& b) {
  return Base64Encode(b, B64::kStd);
}

Result<std::vector<uint8_t>> DecodeBytes(std::string_view s) {
  return Base64Decode(s, B64::kStd);
}

std::string Path::Text() const {
  std::string out;
  for (const auto& p : parts_) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

namespace detail {

namespace {
std::string KindText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      std::string n;
      Writer w(n);
      w.Value(v);
      return "number " + n;
    }
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}
}  // namespace

Error TypeError(const boost::json::value& v, std::string_view want, const Path& path) {
  const std::string where = path.Text();
  if (where.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", KindText(v), want);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", KindText(v), where, want);
}

Error ValueError(std::string_view what, const Path& path) {
  const std::string where = path.Text();
  if (where.empty()) return Errorf("json: %s", what);
  return Errorf("json: field %s: %s", where, what);
}

const boost::json::value* FindKeyFolded(const boost::json::object& obj, std::string_view key) {
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (eq(kv.key(), key)) found = &kv.value();  // the last matching key wins
  }
  return found;
}

}  // namespace detail

namespace {

Error ParseError(std::string_view text, const boost::system::error_code& ec) {
  if (text.empty() || ec == boost::json::error::incomplete) return New("unexpected end of JSON input");
  return Errorf("invalid JSON: %s", ec.message());
}

// ArenaSizeFor is the memory a document keeps for text: room for its strings, which are most of
// a large frame, and for the containers around them. Pages the values never reach are never
// touched; a document that needs more takes it from the heap for that parse.
size_t ArenaSizeFor(size_t text_size) {
  constexpr size_t kMinArena = 16 * 1024;
  return 2 * text_size + kMinArena;
}

// ExactNumbers builds the value as the library's own parser does, but reads each double from its
// text with std::from_chars: the library's conversion rounds some numbers (long or with large
// exponents) to a neighbouring double, so a number read and written again would drift.
class ExactNumbers {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  ExactNumbers(unsigned char* temp, std::size_t size) : st(boost::json::storage_ptr(), temp, size) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    double exact = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Out of range, the library's infinity or zero stands.
    st.push_double(err == std::errc() && end == text.data() + text.size() ? exact : d);
    number_.clear();
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  boost::json::value_stack st;

 private:
  std::string number_;  // the parts of a number split across writes
};

// ParseExact parses text whole into a value held by sp.
boost::json::value ParseExact(std::string_view text, boost::system::error_code& ec,
                              boost::json::storage_ptr sp) {
  std::array<unsigned char, 4096> temp{};
  boost::json::basic_parser<ExactNumbers> p(boost::json::parse_options(), temp.data(), temp.size());
  p.handler().st.reset(std::move(sp));
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec || !p.done()) {
    if (!ec) ec = boost::json::error::incomplete;
    return nullptr;
  }
  return p.handler().st.release();
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = ParseExact(text, ec, {});
  if (ec) return ParseError(text, ec);
  return v;
}

// Members in order of destruction: the value before the resource that holds it, the resource
// before its buffer.
struct Document::State {
  std::unique_ptr<unsigned char[]> Arena;
  size_t ArenaSize = 0;
  std::optional<boost::json::monotonic_resource> Memory;
  std::optional<boost::json::value> Value;
};

Document::Document() : state_(std::make_unique<State>()) {}

Document::~Document() = default;

Result<void> Document::Parse(std::string_view text) {
  State& s = *state_;
  s.Value.reset();
  const size_t want = ArenaSizeFor(text.size());
  if (want > s.ArenaSize) {
    s.Memory.reset();
    s.Arena = std::make_unique_for_overwrite<unsigned char[]>(want);
    s.ArenaSize = want;
    s.Memory.emplace(s.Arena.get(), s.ArenaSize);
  } else {
    s.Memory->release();
  }
  boost::system::error_code ec;
  s.Value.emplace(ParseExact(text, ec, boost::json::storage_ptr(&*s.Memory)));
  if (ec) {
    s.Value.reset();
    return ParseError(text, ec);
  }
  return {};
}

const boost::json::value& Document::Value() const {
  static const boost::json::value kNull;
  return state_->Value ? *state_->Value : kNull;
}

}  // namespace vestrion::base::json

VESTRION_JSON_PLAIN_TYPES(VESTRION_JSON_INSTANTIATE)
