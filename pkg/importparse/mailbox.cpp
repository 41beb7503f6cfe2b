#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/json_codec.h"
#include "pkg/importparse/importparse.h"
#include "pkg/types/validate.h"

namespace vestrion::importparse {

std::optional<std::string> MailboxEntryName(std::string_view domain, std::string_view local_part,
                                            std::string_view rest) {
  // The names become a mailbox's directory on restore: nothing but a valid domain and local
  // part may, and a file of the mailbox needs a name below it.
  if (types::ValidateDomainName(domain) || types::ValidateMailLocalPart(local_part) || rest.empty())
    return std::nullopt;
  std::string out = "mail/";
  out.append(domain).append("/").append(local_part).append("/").append(rest);
  return out;
}

std::string MailServerHash(std::string_view hash, std::string_view scheme, bool importable) {
  if (!importable) return std::string(hash);
  // The mail server's name for bcrypt; it knows no "BCRYPT".
  const std::string_view named = scheme == "BCRYPT" ? std::string_view("BLF-CRYPT") : scheme;
  if (hash.starts_with('{')) {
    const size_t close = hash.find('}');
    if (close != std::string_view::npos) hash.remove_prefix(close + 1);
  }
  std::string out = "{";
  out.append(named).append("}").append(hash);
  return out;
}

base::Result<void> WriteMailboxRecord(archive::Writer& w, const archive::Mailbox& mb) {
  std::string record = "{\"password_hash\":";
  base::json::Writer json(record, {.EscapeHTML = false});
  json.String(mb.PasswordHash);
  record += ",\"quota_bytes\":" + std::to_string(mb.QuotaBytes) + "}";
  const auto name = MailboxEntryName(mb.Domain, mb.LocalPart, kMailboxRecordName);
  if (!name) return {};  // a name the restore refuses: no record to write
  return w.WriteFile(*name, 0640, record);
}

}  // namespace vestrion::importparse
