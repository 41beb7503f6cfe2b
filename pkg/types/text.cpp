#include "pkg/types/text.h"

#include <locale.h>
#include <wctype.h>

#include <optional>

#include "pkg/base/strings.h"

namespace vestrion::types::text {
namespace {

// DecodeRune reads one UTF-8 code point at s[i]; invalid input gives nullopt and width 1.
struct Rune {
  std::optional<char32_t> CP;
  size_t Width = 1;
};

Rune DecodeRune(std::string_view s, size_t i) {
  const auto [cp, width] = base::DecodeRune(s, i);
  if (cp < 0) return {};
  return {static_cast<char32_t>(cp), width};
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// SpaceWidthAt gives the byte width of the white-space code point at s[i], or 0.
size_t SpaceWidthAt(std::string_view s, size_t i) {
  const Rune r = DecodeRune(s, i);
  return r.CP && IsSpace(*r.CP) ? r.Width : 0;
}

// SpaceWidthBefore gives the byte width of a white-space code point ending at s[end], or 0.
size_t SpaceWidthBefore(std::string_view s, size_t end) {
  for (size_t w = 1; w <= 4 && w <= end; ++w) {
    const Rune r = DecodeRune(s, end - w);
    if (r.CP && r.Width == w) return IsSpace(*r.CP) ? w : 0;
  }
  return 0;
}

// The C.UTF-8 locale gives towlower the full Unicode case table without touching the
// process's global locale. Built once; never freed, as it lives as long as the process.
locale_t Utf8Locale() {
  static const locale_t kLoc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return kLoc;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t w = SpaceWidthAt(s, begin);
    if (w == 0) break;
    begin += w;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t w = SpaceWidthBefore(s, end);
    if (w == 0) break;
    end -= w;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const size_t w = SpaceWidthAt(s, i);
    if (w > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
  out.push_back(s);
  return out;
}

bool ChangesWhenLowered(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') return true;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.CP) return true;
    const locale_t loc = Utf8Locale();
    if (loc != static_cast<locale_t>(nullptr)) {
      const auto wc = static_cast<wint_t>(*r.CP);
      if (towlower_l(wc, loc) != wc) return true;
    }
    i += r.Width;
  }
  return false;
}

char32_t LowerRune(char32_t c) {
  const locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace vestrion::types::text
