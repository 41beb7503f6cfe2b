/*
 * Sorts stored spam entries into whitelist and blacklist patterns, keeping their order; an entry
 * of another kind lands in neither list.
 */
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/mail.h"

namespace vestrion::mailbackend {

SpamLists SplitSpamLists(const std::vector<store::SpamListEntry>& entries) {
  SpamLists out;
  for (const store::SpamListEntry& e : entries) {
    if (e.Kind == "whitelist") out.Whitelist.push_back(e.Pattern);
    if (e.Kind == "blacklist") out.Blacklist.push_back(e.Pattern);
  }
  return out;
}

}  // namespace vestrion::mailbackend
