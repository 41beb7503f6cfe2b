#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"

namespace vestrion::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!escape_html || (c != '<' && c != '>' && c != '&'))) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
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
          default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: copy when valid, else U+FFFD.
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (ok) {
      ok = !((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
             (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)));
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators break script contexts; always escaped.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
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
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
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

void Writer::String(std::string_view v) {
  Sep();
  AppendEscaped(out_, v, opts_.escape_html);
}

void Writer::Raw(std::string_view json) {
  Sep();
  out_ += json;
}

void Writer::BeginObject() {
  Sep();
  out_ += '{';
  first_.push_back(true);
}

void Writer::Key(std::string_view k) {
  Sep();
  AppendEscaped(out_, k, opts_.escape_html);
  out_ += ':';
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

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) {
    if (text.empty() || ec == boost::json::error::incomplete) return New("unexpected end of JSON input");
    return Errorf("invalid JSON: %s", ec.message());
  }
  return v;
}

}  // namespace vestrion::base::json

VESTRION_JSON_PLAIN_TYPES(VESTRION_JSON_INSTANTIATE)
