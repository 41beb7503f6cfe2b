/*
 * Converts a dotted name label by label: ASCIIName cuts at the dots, ASCIILabel decodes and lowers
 * a label, and Punycode encodes one that holds a code point from 0x80 up. A single failing label
 * makes the whole name fail. Empty labels pass through, so a trailing dot survives.
 */
#include "pkg/types/idna.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/types/text.h"

namespace vestrion::types {
namespace {

// The parameters of punycode's bootstring.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 0x80;

char Digit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Picks the bias for the next number from the delta just written, so that digit thresholds follow
// the size of recent deltas. The first delta is damped far harder: 745 over 6 points becomes 1,
// and the bias 0.
uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Punycode encodes the code points of one label; nothing when the label is too long for the
// counters.
std::optional<std::string> Punycode(const std::vector<char32_t>& cps) {
  std::string out;
  for (const char32_t c : cps) {
    if (c < kInitialN) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<uint32_t>(out.size());
  if (basic > 0) out.push_back('-');
  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  for (uint32_t handled = basic; handled < cps.size();) {
    uint32_t m = kMax;
    for (const char32_t c : cps) {
      // Every code point below n is already written, so m becomes the smallest one still waiting.
      if (c >= n && c < m) m = c;
    }
    // Tests by division that the addition below fits in 32 bits; a wrapped delta would encode a
    // different label.
    if ((m - n) > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : cps) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      // Writes delta as digits of varying base, lowest first. For "bücher" delta is 745: digits
      // 10, 21 and 0 give "kva" after "bcher-".
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(Digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(Digit(q));
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> ASCIILabel(std::string_view label) {
  std::vector<char32_t> cps;
  bool ascii = true;
  for (size_t i = 0; i < label.size();) {
    const auto [cp, width] = base::DecodeRune(label, i);
    if (cp < 0) return std::nullopt;
    // Lowering comes before encoding, as punycode of "Ü" and "ü" differs.
    cps.push_back(text::LowerRune(static_cast<char32_t>(cp)));
    ascii = ascii && cp < 0x80;
    i += width;
  }
  if (ascii) return base::AsciiLower(label);
  auto encoded = Punycode(cps);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

}  // namespace

std::optional<std::string> ASCIIName(std::string_view name) {
  std::string out;
  while (true) {
    const size_t dot = name.find('.');
    auto label = ASCIILabel(name.substr(0, dot));
    if (!label) return std::nullopt;
    out += *label;
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    name.remove_prefix(dot + 1);
  }
}

}  // namespace vestrion::types
