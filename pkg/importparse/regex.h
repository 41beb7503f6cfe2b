// A compiled PCRE2 pattern for the importers: Perl syntax, leftmost-first alternation and
// ASCII "\b". Matching never throws and needs no shared state, so one Regex serves many tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

struct pcre2_real_code_8;

namespace vestrion::importparse {

class Regex {
 public:
  // Groups of one match: byte ranges into the subject; an unset group is (npos, npos).
  using Span = std::pair<size_t, size_t>;
  struct Match {
    std::vector<Span> Groups;
    std::string_view Subject;
    std::string_view Group(size_t i) const;
  };

  // Options, or-ed together.
  static constexpr uint32_t kCaseless = 1;
  static constexpr uint32_t kDotAll = 2;

  // Compile fails only on a pattern that is not valid, a programming error of the caller.
  static base::Result<Regex> Compile(std::string_view pattern, uint32_t options = 0);
  // MustCompile is for the fixed patterns of this code; a bad one aborts at start-up.
  static Regex MustCompile(std::string_view pattern, uint32_t options = 0);

  std::optional<Match> Find(std::string_view subject, size_t start = 0) const;

 private:
  struct Deleter {
    void operator()(pcre2_real_code_8* c) const;
  };
  explicit Regex(pcre2_real_code_8* c) : code_(c, Deleter{}) {}
  std::shared_ptr<pcre2_real_code_8> code_;
};

}  // namespace vestrion::importparse
