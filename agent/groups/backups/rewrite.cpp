// Edits the text of application config files with PCRE2 so that database names, users and
// passwords fit a new account; reading and saving the files is left to the caller. Each rewriter
// copies the content into a Rewritten, runs one pattern after another over that copy and adds up
// the replacements. The current database user is looked up in the untouched input first, because
// swaps are keyed by the old name and the renaming passes would hide it. The password pass comes
// last and needs a non-empty new password for that user.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "agent/groups/backups/rewrite.h"

#include <pcre2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/format.h"

namespace vestrion::agent::backups {

namespace {

// Match holds the groups of one match; an unset group reads as empty.
struct Match {
  std::vector<std::string> Groups;
  std::vector<bool> Set;
  const std::string& operator[](size_t i) const { return Groups[i]; }
};

// Regex is one compiled PCRE2 pattern.
class Regex {
 public:
  // The length is passed explicitly, so pattern need not end in a null byte. A pattern that does
  // not compile gives an error with the offset where PCRE2 stopped and its message.
  static base::Result<Regex> Compile(std::string_view pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &code,
                                   &offset, nullptr);
    if (re == nullptr) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      return base::Errorf("regexp %q at %d: %s", pattern, offset, reinterpret_cast<const char*>(buf));
    }
    return Regex(re);
  }

  // Replace replaces every non-overlapping match, left to right, by what fn answers; fn
  // answers nothing to leave a match as it was (and uncounted).
  template <typename Fn>
  int Replace(std::string& content, Fn&& fn) const {
    // Sized from the pattern, so there is an offset pair for the whole match and for every group,
    // and fn can index any group its pattern has.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(re_.get(), nullptr), &pcre2_match_data_free);
    std::string out;
    size_t pos = 0;
    size_t copied = 0;
    int count = 0;
    // The bound is inclusive so that a pattern able to match nothing is still tried at the very
    // end.
    while (pos <= content.size()) {
      // The whole subject goes in with a start offset, not a cut-off tail, so that ^ and \b still
      // see the characters before pos.
      const int rc = pcre2_match(re_.get(), reinterpret_cast<PCRE2_SPTR>(content.data()), content.size(), pos,
                                 0, md.get(), nullptr);
      // No match and a matching error are both negative and end the loop; the replacements made so
      // far are kept.
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      const Match m = ToMatch(content, ov, pcre2_get_ovector_count(md.get()));
      const size_t begin = ov[0];
      const size_t end = ov[1];
      // A refused match leaves copied where it is, so its text goes out with the next append. In
      // 10 bytes with [2,4) refused and [6,8) replaced, the append takes bytes 0 to 5, copied
      // becomes 8 and the tail adds bytes 8 and 9.
      if (std::optional<std::string> rep = fn(m)) {
        out.append(content, copied, begin - copied);
        out += *rep;
        copied = end;
        ++count;
      }
      // After an empty match the search must step one byte on, or it would find the same empty
      // match forever.
      pos = end > begin ? end : end + 1;
    }
    // content is overwritten only after the loop, since the offsets and the subject pointer refer
    // to it until then.
    if (count > 0) {
      out.append(content, copied, std::string::npos);
      content = std::move(out);
    }
    return count;
  }

  // Answers nothing both when there is no match and when matching fails.
  std::optional<Match> First(const std::string& content) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(re_.get(), nullptr), &pcre2_match_data_free);
    if (pcre2_match(re_.get(), reinterpret_cast<PCRE2_SPTR>(content.data()), content.size(), 0, 0, md.get(),
                    nullptr) < 0)
      return std::nullopt;
    return ToMatch(content, pcre2_get_ovector_pointer(md.get()), pcre2_get_ovector_count(md.get()));
  }

 private:
  explicit Regex(pcre2_code* re) : re_(re, &pcre2_code_free) {}
  static Match ToMatch(const std::string& s, const PCRE2_SIZE* ov, uint32_t n) {
    Match m;
    for (uint32_t i = 0; i < n; ++i) {
      // Test for PCRE2_UNSET before cutting: as a start offset it lies past the end, and substr
      // would throw.
      const bool set = ov[2 * i] != PCRE2_UNSET;
      m.Set.push_back(set);
      m.Groups.push_back(set ? s.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]) : std::string());
    }
    return m;
  }

  // Copies of a Regex share one compiled pattern, which pcre2_code_free releases with the last of
  // them.
  std::shared_ptr<pcre2_code> re_;
};

// The patterns, compiled once.
struct Patterns {
  Regex WPName, WPUser, WPPass, EnvName, EnvUser, EnvPass, DrupalAssign, DrupalName, DrupalUser, DrupalPass,
      JoomlaName, JoomlaUser, JoomlaPass, GenericUser, GenericPass;
};

Regex Must(std::string_view p) {
  auto r = Regex::Compile(p);
  if (!r) std::abort();  // the patterns are constants of this file
  return std::move(*r);
}

const Patterns& P() {
  // The initializers fill the fields of Patterns in declaration order, and as all are Regex, two
  // swapped lines would still compile. The callbacks depend on the groups: most patterns hold
  // lead-in, value and closing quote in 1 to 3, the env ones hold the value in 2, 3 or 4 by
  // quoting.
  static const Patterns p{
      Must(R"re((?i)(define\s*\(\s*['"]DB_NAME['"]\s*,\s*['"])([^'"]*)(['"]\s*\)))re"),
      Must(R"re((?i)(define\s*\(\s*['"]DB_USER['"]\s*,\s*['"])([^'"]*)(['"]\s*\)))re"),
      Must(R"re((?i)(define\s*\(\s*['"]DB_PASSWORD['"]\s*,\s*['"])([^'"]*)(['"]\s*\)))re"),
      Must(R"re((?m)^(\s*DB_DATABASE\s*=\s*)(?:"([^"]*)"|'([^']*)'|([^\s#]*)))re"),
      Must(R"re((?m)^(\s*DB_USERNAME\s*=\s*)(?:"([^"]*)"|'([^']*)'|([^\s#]*)))re"),
      Must(R"re((?m)^(\s*DB_PASSWORD\s*=\s*)(?:"([^"]*)"|'([^']*)'|([^\s#]*)))re"),
      Must(
          R"re((?m)(\$databases\s*\[\s*['"][^'"]+['"]\s*\]\s*\[\s*['"][^'"]+['"]\s*\]\s*\[\s*['"]database['"]\s*\]\s*=\s*['"])([^'"]+)(['"]))re"),
      Must(R"re((?m)(['"]database['"]\s*=>\s*['"])([^'"]+)(['"]))re"),
      Must(R"re((?m)(['"]username['"]\s*=>\s*['"])([^'"]+)(['"]))re"),
      Must(R"re((?m)(['"]password['"]\s*=>\s*['"])([^'"]*)(['"]))re"),
      Must(R"re((?m)(public\s+\$db\s*=\s*['"])([^'"]+)(['"]))re"),
      Must(R"re((?m)(public\s+\$user\s*=\s*['"])([^'"]+)(['"]))re"),
      Must(R"re((?m)(public\s+\$password\s*=\s*['"])([^'"]*)(['"]))re"),
      Must(
          R"re((?i)(?:\$(?:db_)?(?:username|user)\s*=\s*['"]([^'"]+)['"]|['"](?:db_)?(?:username|user)['"]\s*=>\s*['"]([^'"]+)['"]))re"),
      Must(
          R"re((?i)(\$(?:db_)?password\s*=\s*['"])([^'"]*)(['"])|(['"](?:db_)?password['"]\s*=>\s*['"])([^'"]*)(['"]))re"),
  };
  return p;
}

// Group 1 runs from the key to the opening quote, 2 is the old prefix, 3 the rest of the value and
// 4 the closing quote. For prefix u1001_, 'dbname' => 'u1001_a' has u1001_ in group 2 and a in
// group 3.
constexpr std::string_view kGenericTemplate =
    R"re((?i)(['"](?:database|db|db_name|db_database|database_name|dbname|user|username|db_user|db_username)['"][^'"\n]{0,64}?['"]|\bDB_(?:NAME|DATABASE|USER|USERNAME)\b[^'"\n]{0,64}?['"]|\$db_(?:name|database|username|user)\s*=\s*['"])(__OLDPFX__)([^'"\n]*?)(['"]))re";

std::optional<std::string> SwapPrefix(const std::string& name, const std::vector<std::string>& olds,
                                      const std::string& new_prefix) {
  // The first prefix that fits wins, so order matters when one begins another: with a_ before
  // a_b_, the name a_b_x becomes the new prefix plus b_x. The comparison is case-sensitive.
  for (const auto& old : olds) {
    if (!old.empty() && name.starts_with(old)) return new_prefix + name.substr(old.size());
  }
  return std::nullopt;
}

std::optional<std::string> ResolveUser(const std::string& name, const std::vector<std::string>& olds,
                                       const std::string& new_prefix, const Swaps& swaps) {
  // An explicit new name beats the prefix rule; a swap with an empty NewUsername changes only the
  // password, and the name still goes through SwapPrefix.
  if (auto it = swaps.find(name); it != swaps.end() && !it->second.NewUsername.empty())
    return it->second.NewUsername;
  return SwapPrefix(name, olds, new_prefix);
}

// An empty answer means the password is to be left alone, whether the user has no swap or a swap
// without a password.
std::string NewPassword(const std::string& user, const Swaps& swaps) {
  auto it = swaps.find(user);
  return it == swaps.end() ? std::string() : it->second.NewPassword;
}

// Value3 replaces group 2 of a three-group match by f(value).
template <typename F>
auto Value3(F f) {
  return [f](const Match& m) -> std::optional<std::string> {
    auto v = f(m[2]);
    // Refusing an unchanged value keeps it out of the count.
    if (!v || *v == m[2]) return std::nullopt;
    return m[1] + *v + m[3];
  };
}

// At most one of the groups 2, 3 and 4 takes part in a match, so the first non-empty one is the
// value.
std::string EnvValue(const Match& m) {
  if (!m[2].empty()) return m[2];
  if (!m[3].empty()) return m[3];
  return m[4];
}

std::string EscapeRegex(std::string_view s) {
  std::string out;
  for (char c : s) {
    // PCRE2 takes a backslash before a character that is no letter or digit as that literal
    // character, so escaping too much is harmless: u1001_ becomes u1001\_.
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string EscapeForPHPString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Meant for text between double quotes, so single quotes pass unchanged: n"ew becomes n\"ew.
std::string EscapeForDotEnv(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool IsDrupalSettings(const std::string& path) {
  const size_t a = path.rfind('/');
  // With a slash at 0, a - 1 would wrap around and the next rfind would search the whole path
  // again.
  if (a == std::string::npos || a == 0) return false;
  const size_t b = path.rfind('/', a - 1);
  if (b == std::string::npos || b == 0) return false;
  const size_t c = path.rfind('/', b - 1);
  // The directory two levels above the file: for /x/sites/default/settings.php it is sites.
  // Without a third slash the piece starts at 0, so a relative sites/default/settings.php counts
  // too.
  const std::string two_up =
      path.substr(c == std::string::npos ? 0 : c + 1, b - (c == std::string::npos ? 0 : c + 1));
  return two_up == "sites";
}

bool ShouldSkipGenericPath(const std::string& path) {
  // The slashes on both sides make these whole directory names: /myvendor/ does not match.
  for (std::string_view part : {"/node_modules/", "/vendor/", "/.git/", "/cache/",
                                "/storage/framework/cache/", "/var/cache/", "/.svn/", "/.hg/"}) {
    if (path.find(part) != std::string::npos) return true;
  }
  return false;
}

base::Result<Rewritten> RewriteWPConfig(const std::string& content, const std::vector<std::string>& olds,
                                        const std::string& np, const Swaps& swaps) {
  Rewritten r{content, 0};
  const auto cur = P().WPUser.First(content);
  const std::string user = cur ? (*cur)[2] : "";
  r.Count +=
      P().WPName.Replace(r.Content, Value3([&](const std::string& v) { return SwapPrefix(v, olds, np); }));
  r.Count += P().WPUser.Replace(
      r.Content, Value3([&](const std::string& v) { return ResolveUser(v, olds, np, swaps); }));
  if (const std::string pw = NewPassword(user, swaps); !pw.empty()) {
    r.Count += P().WPPass.Replace(r.Content, [&](const Match& m) -> std::optional<std::string> {
      return m[1] + EscapeForPHPString(pw) + m[3];
    });
  }
  return r;
}

base::Result<Rewritten> RewriteDotEnv(const std::string& content, const std::vector<std::string>& olds,
                                      const std::string& np, const Swaps& swaps) {
  Rewritten r{content, 0};
  const auto cur = P().EnvUser.First(content);
  const std::string user = cur ? EnvValue(*cur) : "";
  // Puts a value back in the quoting style it was found in.
  const auto requote = [](const Match& m, const std::string& v) {
    if (!m[2].empty()) return m[1] + "\"" + v + "\"";
    if (!m[3].empty()) return m[1] + "'" + v + "'";
    return m[1] + v;
  };
  r.Count += P().EnvName.Replace(r.Content, [&](const Match& m) -> std::optional<std::string> {
    // An empty value cannot start with a non-empty prefix, so DB_DATABASE="" is refused here and
    // keeps its quotes.
    auto v = SwapPrefix(EnvValue(m), olds, np);
    if (!v) return std::nullopt;
    return requote(m, *v);
  });
  r.Count += P().EnvUser.Replace(r.Content, [&](const Match& m) -> std::optional<std::string> {
    const std::string old = EnvValue(m);
    if (old.empty()) return std::nullopt;
    auto v = ResolveUser(old, olds, np, swaps);
    if (!v || *v == old) return std::nullopt;
    return requote(m, *v);
  });
  if (const std::string pw = NewPassword(user, swaps); !pw.empty()) {
    r.Count += P().EnvPass.Replace(r.Content, [&](const Match& m) -> std::optional<std::string> {
      // Always written in double quotes, whatever stood there, because EscapeForDotEnv escapes for
      // that style.
      return m[1] + "\"" + EscapeForDotEnv(pw) + "\"";
    });
  }
  return r;
}

namespace {

// The steps Drupal and Joomla share. Every pattern passed in must have the value in group 2
// between two groups that are kept.
base::Result<Rewritten> NamedUserPassword(const std::string& content, const std::vector<const Regex*>& names,
                                          const Regex& user_re, const Regex& pass_re,
                                          const std::vector<std::string>& olds, const std::string& np,
                                          const Swaps& swaps) {
  Rewritten r{content, 0};
  const auto cur = user_re.First(content);
  const std::string user = cur ? (*cur)[2] : "";
  for (const Regex* re : names)
    r.Count += re->Replace(r.Content, Value3([&](const std::string& v) { return SwapPrefix(v, olds, np); }));
  r.Count += user_re.Replace(r.Content,
                             Value3([&](const std::string& v) { return ResolveUser(v, olds, np, swaps); }));
  if (const std::string pw = NewPassword(user, swaps); !pw.empty()) {
    r.Count += pass_re.Replace(r.Content, [&](const Match& m) -> std::optional<std::string> {
      return m[1] + EscapeForPHPString(pw) + m[3];
    });
  }
  return r;
}

}  // namespace

base::Result<Rewritten> RewriteDrupalSettings(const std::string& content,
                                              const std::vector<std::string>& olds, const std::string& np,
                                              const Swaps& swaps) {
  // DrupalName and its siblings match any array with such keys, so a file that never mentions
  // $databases is returned untouched.
  if (content.find("$databases") == std::string::npos) return Rewritten{content, 0};
  return NamedUserPassword(content, {&P().DrupalAssign, &P().DrupalName}, P().DrupalUser, P().DrupalPass,
                           olds, np, swaps);
}

base::Result<Rewritten> RewriteJoomlaConfig(const std::string& content, const std::vector<std::string>& olds,
                                            const std::string& np, const Swaps& swaps) {
  // This also lets through a file with only public $dbprefix, but JoomlaName wants the equals sign
  // after $db and leaves that line alone.
  if (content.find("public $db") == std::string::npos) return Rewritten{content, 0};
  return NamedUserPassword(content, {&P().JoomlaName}, P().JoomlaUser, P().JoomlaPass, olds, np, swaps);
}

base::Result<Rewritten> RewriteGenericPrefix(const std::string& content, const std::vector<std::string>& olds,
                                             const std::string& np, const Swaps& swaps) {
  Rewritten r{content, 0};
  // The user only matters for a password swap; without swaps the search for it is skipped, as
  // it scans the whole of every PHP file of the home.
  std::string user;
  if (!swaps.empty()) {
    const auto cur = P().GenericUser.First(content);
    // Each alternative of the pattern captures at least one character, so an empty group 1 means
    // the array form matched and the name is in group 2.
    user = cur ? (!(*cur)[1].empty() ? (*cur)[1] : (*cur)[2]) : "";
  }
  for (const auto& old : olds) {
    // A cheap exact search spares compiling a pattern for each absent prefix. The pattern itself
    // ignores case, so U1001_b is rewritten only if u1001_ also occurs somewhere in the content.
    if (old.empty() || r.Content.find(old) == std::string::npos) continue;
    std::string pattern(kGenericTemplate);
    // 10 is the length of the placeholder.
    pattern.replace(pattern.find("__OLDPFX__"), 10, EscapeRegex(old));
    auto re = Regex::Compile(pattern);
    if (!re) return re.error();
    r.Count += re->Replace(
        r.Content, [&](const Match& m) -> std::optional<std::string> { return m[1] + np + m[3] + m[4]; });
  }
  if (const std::string pw = NewPassword(user, swaps); !pw.empty()) {
    r.Count += P().GenericPass.Replace(r.Content, [&](const Match& m) -> std::optional<std::string> {
      // Groups 1 to 3 belong to the variable form and 4 to 6 to the array form; Set tells which
      // one matched.
      if (m.Set[1]) return m[1] + EscapeForPHPString(pw) + m[3];
      return m[4] + EscapeForPHPString(pw) + m[6];
    });
  }
  return r;
}

}  // namespace vestrion::agent::backups
