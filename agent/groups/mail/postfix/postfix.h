// Postfix's configuration as the mail stack keeps it: main.cf, master.cf and the three SQLite
// lookup tables over the panel database, and the in-place edits of main.cf that wire milters
// and an end-of-data policy service into it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::agent::postfix {

// The first line of every file the mail stack generates.
inline constexpr std::string_view kMarker = "# Managed by vestrion-agent. Do not edit by hand.";
// Where main.cf names the lookup tables: Postfix's own directory on every host.
inline constexpr std::string_view kConfDir = "/etc/postfix";

// The lookup tables, in the order Install writes them. kSenders answers who may send as an
// address: the mailbox itself, every mailbox of the account for the account's aliases, and the
// account's uid ("uid:<n>", the login of its local mail) for every address of its domains.
enum class Lookup { kDomains, kMailboxes, kAliases, kSenders };
inline constexpr std::array<Lookup, 4> kLookups = {Lookup::kDomains, Lookup::kMailboxes, Lookup::kAliases,
                                                   Lookup::kSenders};

// LookupFile is the table's file name ("sqlite-domains.cf").
std::string_view LookupFile(Lookup table);
// RenderLookup is the table's file for the panel database at db_path.
std::string RenderLookup(Lookup table, std::string_view db_path);

// RenderMainCf is main.cf for the host name; the TLS lines come only with both paths.
std::string RenderMainCf(std::string_view hostname, std::string_view cert_path, std::string_view key_path);
// Postfix's queue, where the public/ services listen.
inline constexpr std::string_view kQueueDir = "/var/spool/postfix";
// The smtpd in public/ through which the local mail gate resubmits mail.
inline constexpr std::string_view kLocalSubmission = "vestrion-local";

// LocalGate is the program that stands between the sendmail command and delivery. Postfix's
// policy services see only SMTP, and a local process on port 25 would be nobody's; so the mail
// of the sendmail command (pickup) goes to Program, run as User, which resubmits it to the
// kLocalSubmission service logged in as the submitting uid ("uid:<n>", read from the trace
// line pickup puts first). There the sender check and the rate limits of logins apply to it.
struct LocalGate {
  std::string Program = "/opt/vestrion/vestrion-mail-gate";
  std::string User = "vestrion-mailgate";
};

// RenderMasterCf is master.cf: smtp on 25, submission on 587, the local mail gate and the
// daemons.
std::string RenderMasterCf(const LocalGate& gate);

// The settings of main.cf that the milter and policy installs add after Install wrote it.
inline constexpr std::array<std::string_view, 4> kMilterSettings = {
    "milter_default_action", "milter_protocol", "smtpd_milters", "non_smtpd_milters"};
inline constexpr std::string_view kEndOfData = "smtpd_end_of_data_restrictions";

// FindKeyLine gives the offset of the line that sets name: the text's start when it begins
// with "name =" or "name=", else just after the first line feed followed by "name =", else
// by "name=". Continuation lines are not considered.
std::optional<size_t> FindKeyLine(std::string_view text, std::string_view name);
// EnsureScalar appends "name = value" on a line of its own unless "name =" is set already;
// an existing value is never replaced.
std::string EnsureScalar(std::string text, std::string_view name, std::string_view value);
// EnsureMilterSocket makes the comma list of name hold address, appending it to an existing
// list or the setting to the text. Addresses in retired (the same milter's earlier addresses)
// leave the list: the first of them found gives address its place, so the milters keep their
// order.
std::string EnsureMilterSocket(std::string text, std::string_view name, std::string_view address,
                               std::span<const std::string_view> retired = {});
// EnsurePolicyService makes smtpd_end_of_data_restrictions begin with the policy check of
// address unless its line holds that check already. A check of an address in retired (the
// same service's earlier addresses) leaves the list: the first found gives the new check its
// place.
std::string EnsurePolicyService(std::string text, std::string_view address,
                                std::span<const std::string_view> retired = {});
// CarryOver appends to a freshly rendered main.cf the milter and end-of-data lines of the
// file it replaces, laid out as the editors above write them, so that a new Install keeps
// DKIM signing, spam filtering and rate limits wired.
std::string CarryOver(std::string rendered, std::string_view previous);

// MainCf is main.cf in a Postfix directory. Every writer of the file, in this process or
// another, takes Lock first, so that no read-modify-write loses another's change.
class MainCf {
 public:
  explicit MainCf(std::string postfix_dir);

  const std::string& Path() const { return path_; }

  // Lock holds an exclusive flock on ".main.cf.lock" beside main.cf until the descriptor
  // is closed: main.cf itself is replaced by rename, so a lock on it would not outlive a write.
  base::Result<base::UniqueFd> Lock() const;

  // Write replaces main.cf with rendered plus what CarryOver keeps of the file there;
  // true when it changed. The caller holds Lock.
  base::Result<bool> Write(std::string rendered) const;
  // EnsureMilters adds the milter defaults and each address to both milter lists; true when
  // main.cf changed. Takes the lock.
  base::Result<bool> EnsureMilters(const std::vector<std::string>& addresses) const;
  // EnsureMilter is EnsureMilters of one address that takes the place of the retired ones.
  base::Result<bool> EnsureMilter(std::string_view address, std::span<const std::string_view> retired) const;
  // EnsureRatePolicy puts the policy service at address first among the end-of-data
  // restrictions, in place of its retired addresses; true when main.cf changed. Takes the lock.
  base::Result<bool> EnsureRatePolicy(std::string_view address,
                                      std::span<const std::string_view> retired = {}) const;

 private:
  base::Result<std::string> Read() const;
  // Edit applies edit to main.cf under the lock and stores a changed text; true when it changed.
  base::Result<bool> Edit(const std::function<std::string(std::string)>& edit) const;
  base::Result<void> Store(std::string_view text) const;

  std::string path_;
  std::string lock_path_;
};

}  // namespace vestrion::agent::postfix
