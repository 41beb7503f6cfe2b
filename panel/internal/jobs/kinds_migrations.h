// The migration kinds: one account moved over from a foreign server, DirectAdmin or WHM. A job
// streams the account's backup from the server straight into the converter, which writes the
// panel's archive into a staging file; it settles a clash of user names by the run's
// collision policy, makes the account and queues its provisioning and the archive's restore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/jobs/kind.h"
#include "pkg/archive/archive.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/types/types.h"

namespace vestrion::dasrc {
struct Source;
}
namespace vestrion::whmsrc {
struct Source;
}

namespace vestrion::jobs {

inline constexpr std::string_view kKindDAMigrateAccount = "da.migrate_account";
inline constexpr std::string_view kKindWHMMigrateAccount = "whm.migrate_account";

// MigrateAccountPayload names the migration item a job carries out; the job has no account.
struct MigrateAccountPayload {
  int64_t ItemID = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("item_id", &MigrateAccountPayload::ItemID));
  }
};

// da.migrate_account moves the account of one DirectAdmin migration item.
struct DAMigrateAccount {
  static constexpr std::string_view kName = kKindDAMigrateAccount;
  using Payload = MigrateAccountPayload;
};

// whm.migrate_account moves the account of one WHM migration item.
struct WHMMigrateAccount {
  static constexpr std::string_view kName = kKindWHMMigrateAccount;
  using Payload = MigrateAccountPayload;
};

// The byte limit of one converted account.
inline constexpr int64_t kMigrationMaxBytes = int64_t{50} << 30;
// The reading between two writes of an item's bytes fetched.
inline constexpr int64_t kMigrationProgressStep = int64_t{1} << 20;
// Below the staging directory: the archives of accounts replaced by an overwrite.
inline constexpr std::string_view kPreOverwriteDir = "pre-overwrite";

// sanitiseName keeps ASCII letters, digits, "-" and "_" and writes one "_" for every other
// character, however many bytes it takes.
std::string sanitiseName(std::string_view text);

// The staging names of an item's converted archive: "da-mig-<run>-<item>-<user>.vra" and
// "whm-mig-<run>-<item>-<user>.vra" with the sanitised source user.
std::string DAStagingName(const types::MigrationItem& item);
std::string WHMStagingName(const types::MigrationItem& item);

// PreOverwriteName is "pre-overwrite-<id>-<user>-<YYYYMMDD-HHMMSS>.vra" in UTC.
std::string PreOverwriteName(int64_t account_id, std::string_view username, base::Time now);

// readOldUID reads the archive at path through to its manifest and answers the account's uid.
base::Result<uint32_t> readOldUID(const std::string& path);

// MigrationCountingReader passes reads through from the source stream and writes the item's
// bytes fetched whenever another MiB has been read. The writes are for the page that
// follows the item: their failures are ignored, and no job deadline cuts them short.
template <types::SourceKind K>
class MigrationCountingReader final : public archive::ByteSource {
 public:
  MigrationCountingReader(archive::ByteSource& inner, store::ForeignRepo& store, int64_t item_id)
      : inner_(inner), store_(store), item_id_(item_id) {}

  base::Result<size_t> Read(std::span<char> buf) override;
  int64_t Total() const { return total_; }

 private:
  archive::ByteSource& inner_;
  store::ForeignRepo& store_;
  int64_t item_id_ = 0;
  int64_t total_ = 0;
  int64_t last_written_ = 0;
};
using daCountingReader = MigrationCountingReader<types::SourceKind::kDA>;
using countingReader = MigrationCountingReader<types::SourceKind::kWHM>;

// buildDASource and buildSource make the source of a registered DirectAdmin or WHM server:
// its API client and, with an SSH key and user, its SSH client, their credentials opened
// with the backup key.
base::Result<dasrc::Source> buildDASource(const store::DAServerRow& row, const backupkey::Material& key);
base::Result<whmsrc::Source> buildSource(const store::WHMServerRow& row, const backupkey::Material& key);
// PanelMigrationSources are the builders above as the kinds take them; they stand in for an
// empty builder of KindDeps.
MigrationSourceBuilders PanelMigrationSources();

std::vector<Kind> MigrationKinds(const KindDeps& deps);

}  // namespace vestrion::jobs

VESTRION_JSON_EXTERN(vestrion::jobs::MigrateAccountPayload)
