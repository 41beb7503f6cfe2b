// Application-config rewriting after a restore into another account: database names and
// users that carry the old account's prefix get the new one, and swapped database users get
// their new names and passwords, in wp-config.php, .env, Drupal, Joomla and generic PHP files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::agent::backups {

using Swaps = std::map<std::string, rpc::DBUserSwap>;

// A rewriter turns a file's content into its new content and the number of replacements.
struct Rewritten {
  std::string Content;
  int Count = 0;
};

base::Result<Rewritten> RewriteWPConfig(const std::string& content,
                                        const std::vector<std::string>& old_prefixes,
                                        const std::string& new_prefix, const Swaps& swaps);
base::Result<Rewritten> RewriteDotEnv(const std::string& content,
                                      const std::vector<std::string>& old_prefixes,
                                      const std::string& new_prefix, const Swaps& swaps);
base::Result<Rewritten> RewriteDrupalSettings(const std::string& content,
                                              const std::vector<std::string>& old_prefixes,
                                              const std::string& new_prefix, const Swaps& swaps);
base::Result<Rewritten> RewriteJoomlaConfig(const std::string& content,
                                            const std::vector<std::string>& old_prefixes,
                                            const std::string& new_prefix, const Swaps& swaps);
base::Result<Rewritten> RewriteGenericPrefix(const std::string& content,
                                             const std::vector<std::string>& old_prefixes,
                                             const std::string& new_prefix, const Swaps& swaps);

std::string EscapeForPHPString(std::string_view s);
std::string EscapeForDotEnv(std::string_view s);
bool IsDrupalSettings(const std::string& path);
bool ShouldSkipGenericPath(const std::string& path);

}  // namespace vestrion::agent::backups
