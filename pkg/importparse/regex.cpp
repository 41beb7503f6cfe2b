// Wraps PCRE2 for 8-bit text: Compile turns a pattern into a Regex that owns the compiled code,
// MustCompile does the same or aborts, and Find runs it and returns byte ranges. A Match keeps a
// view of the subject, not a copy, so the searched text must outlive it. The width macro has to
// come before pcre2.h, which picks its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pkg/importparse/regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/base/format.h"

namespace vestrion::importparse {

void Regex::Deleter::operator()(pcre2_real_code_8* c) const {
  pcre2_code_free(c);
}

// An index past the last group and an unset group both give an empty view, just as a group that
// matched no text does.
std::string_view Regex::Match::Group(size_t i) const {
  if (i >= Groups.size() || Groups[i].first == std::string_view::npos) return {};
  return Subject.substr(Groups[i].first, Groups[i].second - Groups[i].first);
}

base::Result<Regex> Regex::Compile(std::string_view pattern, uint32_t options) {
  uint32_t flags = 0;
  if (options & kCaseless) flags |= PCRE2_CASELESS;
  if (options & kDotAll) flags |= PCRE2_DOTALL;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &code,
                                 &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return base::Errorf("regexp %q at %d: %s", pattern, offset, reinterpret_cast<const char*>(buf));
  }
  return Regex(re);
}

Regex Regex::MustCompile(std::string_view pattern, uint32_t options) {
  auto re = Compile(pattern, options);
  if (!re) {
    std::fprintf(stderr, "importparse: %s\n", re.error().Message().c_str());
    std::abort();
  }
  return *std::move(re);
}

std::optional<Regex::Match> Regex::Find(std::string_view subject, size_t start) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
  if (!md) return std::nullopt;
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             0, md.get(), nullptr);
  // Negative codes cover a plain mismatch and errors such as an exceeded match limit; both come
  // back as no match.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  // Sized from the pattern, so this counts the whole match plus each capture group, set or not.
  const uint32_t n = pcre2_get_ovector_count(md.get());
  Match m{{}, subject};
  m.Groups.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.Groups.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      m.Groups.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
  }
  return m;
}

}  // namespace vestrion::importparse
