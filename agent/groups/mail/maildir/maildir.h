// Mailboxes as Maildirs in their account's home: /home/u<uid>/Maildir/<domain>/<local part>,
// with new, cur and tmp below, all 0700 and the account's. The agent works there as root
// while the account may plant symbolic links and hard links, so every path below the home is
// walked one component at a time from the home without following a link, owners and modes are
// set on the open directory, and the content of a mailbox is read (export) and written
// (import) with the account's own file-system identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/unpack/unpack.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::agent::maildir {

struct Usage {
  int64_t Bytes = 0;
  int64_t Messages = 0;
};

struct Imported {
  int64_t Entries = 0;
  int64_t Bytes = 0;
};

class Store {
 public:
  // archive_owner is the user that exported archives are given to (the panel's); decoder
  // decodes the archives to import (none: Import fails).
  explicit Store(std::string home_root = "/home", std::string subdir = "Maildir",
                 std::string archive_owner = "vestrion",
                 std::optional<unpack::Unpacker> decoder = std::nullopt);

  std::string HomeOf(uint32_t uid) const;
  std::string DomainDir(uint32_t uid, std::string_view domain) const;
  std::string MailboxDir(uint32_t uid, std::string_view domain, std::string_view local_part) const;

  // EnsureDomain makes the domain's directory and gives it and the Maildir root to the account.
  base::Result<void> EnsureDomain(uint32_t uid, std::string_view domain) const;
  // RemoveDomain removes the domain's directory with every mailbox in it; a missing one is no error.
  base::Result<void> RemoveDomain(uint32_t uid, std::string_view domain) const;
  // CreateMailbox makes the mailbox directory with new, cur and tmp, the account's, and
  // gives its path. The domain's directory is EnsureDomain's.
  base::Result<std::string> CreateMailbox(uint32_t uid, std::string_view domain,
                                          std::string_view local_part) const;
  // DeleteMailbox removes the mailbox with its mail; a missing one is no error.
  base::Result<void> DeleteMailbox(uint32_t uid, std::string_view domain, std::string_view local_part) const;
  // MeasureUsage counts the messages of the inbox (new and cur) and their bytes.
  base::Result<Usage> MeasureUsage(uint32_t uid, std::string_view domain, std::string_view local_part) const;
  // Export writes the mailbox as a gzip-compressed ustar archive to out_path (0640, the
  // archive owner's) and gives its size; a missing mailbox gives an empty archive.
  base::Result<int64_t> Export(uint32_t uid, std::string_view domain, std::string_view local_part,
                               const std::string& out_path) const;
  // Import unpacks an archive that Export made into the mailbox, merging with what is there;
  // an entry that would leave the mailbox fails the import, set-id bits are dropped, and
  // everything ends up the account's. The archive is decoded by the decoder, as the account.
  base::Result<Imported> Import(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                std::string_view local_part, const std::string& src_path) const;

 private:
  std::string home_root_;
  std::string subdir_;
  std::string archive_owner_;
  std::optional<unpack::Unpacker> decoder_;
};

}  // namespace vestrion::agent::maildir
