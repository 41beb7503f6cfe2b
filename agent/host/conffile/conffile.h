// Configuration files of host services. A service's file is replaced whole and only when its
// text changes; after a change the service's whole configuration is tested, the previous file
// is put back when the test fails, and only then is the service reloaded, so that one bad file
// never reaches the running service. The PHP-FPM manager goes through Apply and Remove under its
// own lock; the nginx and Apache managers batch their changes (batch.h).
//
//   auto r = conffile::Apply(path, text, {.Service = "nginx",
//                                         .Test = [&] { return TestConfig(ctx); },
//                                         .Reload = [&] { return Reload(ctx); }});
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/format.h"
#include "pkg/base/result.h"

namespace vestrion::agent::conffile {

// Steps is what Apply and Remove do around a file: the service's name, which begins their
// own failures ("<Service>: write <path>: <cause>", "<Service>: remove <path>: <cause>"), and
// the service's test and reload. Their errors are returned as they are, so each says in the
// manager's words what failed.
struct Steps {
  std::string_view Service;
  std::function<base::Result<void>()> Test;    // empty: not tested
  std::function<base::Result<void>()> Reload;  // empty: not reloaded
};

// Apply writes text to path (mode 0644, missing parent directories made with 0755 under the
// umask) when the file does not hold exactly text already; an unchanged file is neither
// tested nor reloaded. After a change it runs Test: on failure the previous file is put back
// (a file that did not exist is removed) and the test's error returned, without a reload.
// Then it runs Reload. The caller serialises the changes of one service.
base::Result<void> Apply(const std::string& path, std::string_view text, const Steps& steps);

// Remove deletes path (a missing file is fine), then runs Test and Reload. Nothing can be
// put back: a failed test returns its error and sends no reload, since a service that reads
// a configuration that fails its test may stop.
base::Result<void> Remove(const std::string& path, const Steps& steps);

// WriteIfChanged writes text to path as Apply does (mode 0644, parents made) when the file
// does not hold it already, and reports whether it wrote.
base::Result<bool> WriteIfChanged(const std::string& path, std::string_view text);

// RemoveIfExists removes the file or empty directory at path; a missing path is success.
base::Result<void> RemoveIfExists(const std::string& path);

// IsFileName reports whether name is one path element, so a file built from it stays in
// its directory.
bool IsFileName(std::string_view name);

// Lines collects a configuration text; every line ends with a line feed.
class Lines {
 public:
  void Add(std::string_view line) {
    text_ += line;
    text_ += '\n';
  }
  template <typename... Args>
  void Addf(base::FormatString<Args...> fmt, const Args&... args) {
    Add(base::Format(fmt, args...));
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace vestrion::agent::conffile
