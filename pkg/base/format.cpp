/*
 * Renders printf-style text from arguments already reduced to a tagged Arg. FormatArgs walks the
 * format once, gathers flags, width and precision into a Spec, and hands each verb with the next
 * argument to FormatOne. That picks a body builder by kind and verb, and Pad applies the width
 * last. Mismatches become markers in the text rather than failures. Quote and FormatFloat also
 * serve callers directly, and Quote backs the %q verb.
 */
#include "pkg/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pkg/base/error.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::base {
namespace {

using fmt_detail::Arg;

// Width and Precision use -1 for "not given", which must stay distinct from 0: "%.0f" prints no
// decimals while "%f" prints six.
struct Spec {
  bool Minus = false;
  bool Plus = false;
  bool Sharp = false;
  bool Zero = false;
  bool Space = false;
  int Width = -1;
  int Precision = -1;
};

// Decides which decoded characters Quote copies as they are; the rest are escaped.
bool IsPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  // Invisible formatting characters and separators that would hide in a log line.
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || r == 0x2028 || r == 0x2029 ||
      (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF) {
    return false;
  }
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Masking the lowest bit matches the last two code points of every plane: 0xFFFE, 0xFFFF,
  // 0x1FFFE, 0x1FFFF and so on.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void AppendHex(std::string& out, uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes exactly the requested number of digits, highest first, with leading zeros. For 0x200B
  // and four digits the shifts are 12, 8, 4 and 0, giving "200b".
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  // Width is counted in bytes, so a multi-byte character uses up more than one column of it.
  const auto len = static_cast<int>(body.size());
  if (spec.Width <= len) {
    out.append(body);
    return;
  }
  const auto fill = static_cast<size_t>(spec.Width - len);
  // Left alignment is tested first, so '-' overrides '0'; zeros on the right would change the
  // number.
  if (spec.Minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.Zero && numeric) {
    // Zero padding goes after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // For "-42" at width 6 the fill is 3, giving "-00042".
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string IntBody(bool negative, uint64_t magnitude, int base, bool upper, const Spec& spec) {
  // Base 2 is the longest case, with 64 digits for a 64-bit value, so the conversion can't run out
  // of room.
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, end);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers precision is a minimum digit count: 7 with precision 3 becomes "007". It never
  // shortens a number.
  if (spec.Precision >= 0 && static_cast<int>(digits.size()) < spec.Precision) {
    digits.insert(0, static_cast<size_t>(spec.Precision) - digits.size(), '0');
  }
  std::string body;
  if (negative) {
    body = "-";
  } else if (spec.Plus) {
    body = "+";
  } else if (spec.Space) {
    body = " ";
  }
  if (spec.Sharp) {
    // The octal prefix is skipped when a zero already leads, so 8 gives "010" but 0 stays "0".
    if (base == 8 && digits[0] != '0') body += "0";
    if (base == 16) body += upper ? "0X" : "0x";
  }
  return body + digits;
}

std::string FloatBody(double v, char verb, const Spec& spec) {
  // These spellings bypass the verb and precision. Infinity carries its own sign, so returning
  // here also avoids a second plus.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  std::string body;
  // %v ignores precision; %g takes this path only when none was given.
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && spec.Precision < 0)) {
    // Shortest representation; exponent form when the decimal exponent is below -4
    // or at least 6, as printf's %g decides.
    char buf[64];
    // Scientific form is produced first just to learn the decimal exponent. 123456 has exponent 5
    // and is written in full, while 1234567 has exponent 6 and stays "1.234567e+06".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, r.ptr);
    const auto epos = sci.find('e');
    // The exponent text carries its sign, as in "+06", so a leading plus must be accepted.
    const int exp = ParseInt<int>(std::string_view(sci).substr(epos + 1), PlusSign::kAllowed).value_or(0);
    if (v != 0 && (exp < -4 || exp >= 6)) {
      body = sci;
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      body.assign(buf, r.ptr);
    }
  } else {
    const int prec = spec.Precision < 0 ? 6 : spec.Precision;
    char f[8] = {'%', '.', '*', verb, 0};
    // The first call only measures. For 1.5 with 'f' and precision 6 it returns 8, the length of
    // "1.500000"; the buffer then gets one more byte for the terminator, which the last resize
    // drops.
    const int n = std::snprintf(nullptr, 0, f, prec, v);
    body.resize(static_cast<size_t>(n) + 1);
    std::snprintf(body.data(), body.size(), f, prec, v);
    body.resize(static_cast<size_t>(n));
  }
  if (spec.Plus && v >= 0) body.insert(0, "+");
  return body;
}

// The verbs handled for each kind must stay in step with VerbFits, which lets a literal format
// compile on the promise that it renders here.
void FormatOne(std::string& out, char verb, const Spec& spec, const Arg& a) {
  // A mismatch prints the verb and the argument's kind, such as "%!d(string)", without any
  // padding.
  auto bad = [&](std::string_view kind) {
    out += "%!";
    out.push_back(verb);
    out += "(";
    out += kind;
    out += ")";
  };
  switch (a.Tag) {
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      const bool neg = a.Tag == Arg::Kind::kInt && a.Int < 0;
      // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude, 2 to
      // the power 63, doesn't fit in the signed type.
      const uint64_t mag = a.Tag == Arg::Kind::kUint ? a.Uint
                           : neg                     ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.Int)
                                                     : static_cast<uint64_t>(a.Int);
      switch (verb) {
        case 'd':
        case 'v':
        case 's':
          Pad(out, IntBody(neg, mag, 10, false, spec), spec, true);
          return;
        case 'x':
          Pad(out, IntBody(neg, mag, 16, false, spec), spec, true);
          return;
        case 'X':
          Pad(out, IntBody(neg, mag, 16, true, spec), spec, true);
          return;
        case 'o':
          Pad(out, IntBody(neg, mag, 8, false, spec), spec, true);
          return;
        case 'b':
          Pad(out, IntBody(neg, mag, 2, false, spec), spec, true);
          return;
        case 'c': {
          std::string s;
          if (mag < 0x80) s.push_back(static_cast<char>(mag));
          Pad(out, s, spec, false);
          return;
        }
        case 'q':
          Pad(out, Quote(std::string(1, static_cast<char>(mag))), spec, false);
          return;
        case 'f':
        case 'g':
        case 'e':
          // Integers are accepted by floating-point verbs through a conversion to double, so
          // magnitudes above 2 to the power 53 may be rounded.
          Pad(out, FloatBody(neg ? -static_cast<double>(mag) : static_cast<double>(mag), verb, spec), spec,
              true);
          return;
        default:
          bad("int");
          return;
      }
    }
    case Arg::Kind::kDouble:
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
          // 'F' and 'f' differ only in how they spell infinity and NaN, which FloatBody writes
          // itself, so one verb serves both.
          Pad(out, FloatBody(a.Double, verb == 'F' ? 'f' : verb, spec), spec, true);
          return;
        default:
          bad("float64");
          return;
      }
    case Arg::Kind::kBool:
      if (verb == 't' || verb == 'v' || verb == 's') {
        Pad(out, a.Bool ? "true" : "false", spec, false);
      } else {
        bad("bool");
      }
      return;
    case Arg::Kind::kString:
    case Arg::Kind::kError: {
      const std::string_view text =
          a.Tag == Arg::Kind::kError ? std::string_view(a.Err->Message()) : a.Text();
      switch (verb) {
        case 's':
        case 'v':
        // A run-time format may use %w with a plain string; the compile-time check allows it for
        // an Error only.
        case 'w': {
          std::string_view t = text;
          // Precision is a maximum here, counted in bytes: "%.3s" turns "abcdef" into "abc". A cut
          // can fall inside a multi-byte character.
          if (spec.Precision >= 0 && static_cast<size_t>(spec.Precision) < t.size()) {
            t = t.substr(0, static_cast<size_t>(spec.Precision));
          }
          Pad(out, t, spec, false);
          return;
        }
        case 'q':
          Pad(out, Quote(text), spec, false);
          return;
        case 'x':
        case 'X': {
          std::string h;
          // Each byte gives two digits, so "hi" becomes "6869".
          for (char c : text) {
            AppendHex(h, static_cast<unsigned char>(c), 2);
          }
          if (verb == 'X') {
            for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          }
          Pad(out, h, spec, false);
          return;
        }
        default:
          bad("string");
          return;
      }
    }
    case Arg::Kind::kNone:
      bad("MISSING");
      return;
  }
}

}  // namespace

namespace fmt_detail {

// The grammar must match CheckFormat's walk; if one accepts a form the other doesn't, a literal
// could compile and still render a marker.
std::string FormatArgs(std::string_view fmt, std::span<Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    size_t j = i + 1;
    // Flags may come in any order and repeat. A leading '0' is consumed here, so "%05d" means zero
    // padding with width 5.
    for (; j < fmt.size(); ++j) {
      const char f = fmt[j];
      if (f == '-') {
        spec.Minus = true;
      } else if (f == '+') {
        spec.Plus = true;
      } else if (f == '#') {
        spec.Sharp = true;
      } else if (f == '0') {
        spec.Zero = true;
      } else if (f == ' ') {
        spec.Space = true;
      } else {
        break;
      }
    }
    // Leaves its target alone when no digit follows, so an absent width stays -1 and a bare '.'
    // keeps the precision of 0 set before the call.
    auto read_num = [&](int& dst) {
      if (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        dst = 0;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
          dst = dst * 10 + (fmt[j] - '0');
          ++j;
        }
      }
    };
    read_num(spec.Width);
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      spec.Precision = 0;
      read_num(spec.Precision);
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[j];
    // Moves to the verb itself; the loop's own increment then steps past it.
    i = j;
    // A literal percent sign uses up no argument, and flags or width before it are ignored.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, verb, spec, args[next++]);
  }
  // One marker is added however many arguments are left over.
  if (next < args.size()) out += "%!(EXTRA)";
  return out;
}

}  // namespace fmt_detail

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto [r, n] = DecodeRune(text, i);
    // Invalid UTF-8 is escaped one byte at a time, and decoding restarts at the very next byte so
    // valid text after it survives.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(text.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, static_cast<uint64_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<uint64_t>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint64_t>(r), 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet must print as plain "0". The limits differ from
  // FloatBody's: 1234567 is written in full here.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" is written "1e-07" by the library; the JSON form drops the exponent's
    // leading zero ("1e-7").
    const auto e = s.find('e');
    // The sign sits at e + 1 and the first exponent digit at e + 2. "1e-07" loses its zero, while
    // "1e+21" has none to lose.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && e + 3 < s.size()) {
      s.erase(e + 2, 1);
    }
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace vestrion::base
