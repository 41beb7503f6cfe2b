/*
 * Turns "key: value" lines into a map: ReadKV loads a file and hands its text to ParseKV, which
 * reports overlong lines as errors but silently skips blank lines, comments and lines without a
 * colon.
 */
#include "pkg/base/kvconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"

namespace vestrion::base {

Result<KVMap> ParseKV(std::string_view text, const KVReaderOptions& opts) {
  KVMap out;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured before trimming, so surrounding spaces count towards the limit.
    if (line.size() > opts.MaxLine) return Errorf("line too long (more than %d bytes)", opts.MaxLine);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first colon, so a value may contain more: "a: b:c" gives "b:c".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // A repeated key overwrites the earlier value, so the last line wins.
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

Result<KVMap> ReadKV(const std::string& path, const KVReaderOptions& opts) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Errorf("%s: open %s: %w", opts.OpenPrefix, path, SysError(errno));
  auto text = ReadAll(fd.get());
  if (!text) return Wrap(text.error(), "read %s", path);
  return ParseKV(*text, opts);
}

}  // namespace vestrion::base
