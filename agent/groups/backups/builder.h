// The builder of an account archive: home tree, MariaDB dumps, Maildirs and the DNS, SSH, PHP
// and certificate material, in the archive's content layout, with the manifest completed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/groups/backups/mariadbio/mariadbio.h"
#include "pkg/archive/archive.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::agent::backups {

struct SSLMaterial {
  std::vector<uint8_t> CertPEM;
  std::vector<uint8_t> KeyPEM;
  std::vector<uint8_t> Meta;
};

struct BuildInput {
  rpc::BuildComponents Components;
  std::map<std::string, std::vector<uint8_t>> Zones;
  std::map<std::string, std::vector<uint8_t>> PHP;
  std::map<std::string, SSLMaterial> SSL;
  std::string MailSourceDir;
};

class Builder {
 public:
  Builder(std::optional<base::Logger> logger, MariaDBClient db)
      : logger_(std::move(logger)), db_(std::move(db)) {}

  // BuildAccount adds the switched-on components to w and records m in it; w is not closed.
  base::Result<void> BuildAccount(archive::Writer& w, archive::Manifest* m, const BuildInput& in);

 private:
  base::Result<void> AddHome(archive::Writer& w, const archive::Manifest& m);
  base::Result<void> AddDatabases(archive::Writer& w, archive::Manifest& m);
  base::Result<void> AddMail(archive::Writer& w, archive::Manifest& m, const std::string& source_dir);
  base::Result<void> AddSSHKeys(archive::Writer& w, const archive::Manifest& m);
  void Warn(std::string_view msg, std::initializer_list<base::Attr> attrs) const {
    if (logger_) logger_->Warn(msg, attrs);
  }

  std::optional<base::Logger> logger_;
  MariaDBClient db_;
};

// MailboxRecord is the one-line "mailbox.json" of an archived mailbox.
std::string MailboxRecord(const std::string& password_hash, int64_t quota_bytes);

}  // namespace vestrion::agent::backups
