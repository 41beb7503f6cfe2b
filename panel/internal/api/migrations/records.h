// records.h: the JSON bodies and answers of the source-server and migration-run routes, for
// DirectAdmin and WHM sources alike (the keys differ by kind as the stored records' do).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/api/migrations/sources.h"
#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace vestrion::api::migrations {

using types::SourceKind;

// CredentialKey is the key of a source's API credential in the request bodies.
template <SourceKind K>
constexpr std::string_view CredentialKey() {
  // Any kind other than kDA falls to the WHM key, so a further kind would need a branch of its own
  // here.
  return K == SourceKind::kDA ? "da_login_key" : "whm_token";
}

// ServerCreateBody registers a source server; da_creator is DirectAdmin's.
template <SourceKind K>
struct ServerCreateBody {
  // Both kinds share this one set of members; JsonFields decides which of them a request can reach
  // and under which key.
  std::string Label;
  std::string Hostname;
  // The default of 0 makes a port that was not sent look the same as a port sent as 0, so whoever
  // reads the body has to treat both alike.
  int64_t Port = 0;
  std::string User;
  std::string Credential;
  // Only the DirectAdmin field list maps a key to this member; in a WHM body it keeps its empty
  // default.
  std::string Creator;
  std::string SSHUser;
  int64_t SSHPort = 0;
  std::string SSHPrivateKey;
  std::string PreferredTransport;
  // Off by default, so the caller has to ask for the probe to be skipped.
  bool SkipProbe = false;

  // The list is joined from three parts: the fields ahead of the creator, the creator part that
  // depends on the kind, and the SSH and transport fields. A new member has to be added here as
  // well, or no key in the body leads to it.
  static constexpr auto JsonFields() {
    using base::json::Field;
    using B = ServerCreateBody;
    // The two branches return lists of different lengths. That works in one lambda because if
    // constexpr drops the branch not taken from the deduction of the return type; a plain if would
    // need both lists to have the same type.
    const auto creator = [] {
      if constexpr (K == SourceKind::kDA) {
        return base::json::Fields(Field("da_creator", &B::Creator));
      } else {
        // An empty list, not a missing part, lets the Concat call below be the same for both
        // kinds.
        return base::json::Fields();
      }
    };
    // Two keys vary by kind although their members do not: the user's key comes from SourceTraits
    // and the credential's from CredentialKey.
    return base::json::Concat(
        base::json::Fields(Field("label", &B::Label), Field("hostname", &B::Hostname),
                           Field("port", &B::Port), Field(types::SourceTraits<K>::kUserKey, &B::User),
                           Field(CredentialKey<K>(), &B::Credential)),
        creator(),
        base::json::Fields(Field("ssh_user", &B::SSHUser), Field("ssh_port", &B::SSHPort),
                           Field("ssh_private_key", &B::SSHPrivateKey),
                           Field("preferred_transport", &B::PreferredTransport),
                           Field("skip_probe", &B::SkipProbe)));
  }
};

// ServerUpdateBody changes the fields it carries; absent or null ones stay.
template <SourceKind K>
struct ServerUpdateBody {
  // Each member is optional so that a value sent empty can be told from one not sent: a label of
  // "" arrives as a set, empty string, while a body without the label leaves nullopt.
  std::optional<std::string> Label;
  std::optional<std::string> Hostname;
  // Unlike in the create body, 0 is distinct from absent here: a port sent as 0 gives an optional
  // that holds 0.
  std::optional<int64_t> Port;
  std::optional<std::string> User;
  std::optional<std::string> Credential;
  std::optional<std::string> Creator;
  std::optional<std::string> SSHUser;
  std::optional<int64_t> SSHPort;
  std::optional<std::string> SSHPrivateKey;
  std::optional<std::string> PreferredTransport;

  // Apart from skip_probe, which only the create body has, the keys are those of ServerCreateBody;
  // a key renamed in one list has to be renamed in the other.
  static constexpr auto JsonFields() {
    using base::json::Field;
    using B = ServerUpdateBody;
    // Chosen at compile time as in ServerCreateBody, so da_creator is no field of a WHM update.
    const auto creator = [] {
      if constexpr (K == SourceKind::kDA) {
        return base::json::Fields(Field("da_creator", &B::Creator));
      } else {
        return base::json::Fields();
      }
    };
    return base::json::Concat(
        base::json::Fields(Field("label", &B::Label), Field("hostname", &B::Hostname),
                           Field("port", &B::Port), Field(types::SourceTraits<K>::kUserKey, &B::User),
                           Field(CredentialKey<K>(), &B::Credential)),
        creator(),
        base::json::Fields(Field("ssh_user", &B::SSHUser), Field("ssh_port", &B::SSHPort),
                           Field("ssh_private_key", &B::SSHPrivateKey),
                           Field("preferred_transport", &B::PreferredTransport)));
  }
};

// ProbeBody may confirm a changed SSH host key: the probe then pins that fingerprint, and
// only that one.
struct ProbeBody {
  // Empty means that the caller confirms no key.
  std::string AcceptSSHHostFP;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("accept_ssh_host_fp", &ProbeBody::AcceptSSHHostFP));
  }
};

// MigrationCreateItem is one source account of a new run.
struct MigrationCreateItem {
  // ItemsOf refuses the whole run when this is empty on any item.
  std::string SourceUser;
  std::string SourceDomain;
  // The name that PackageFor looks up in the run's package_map, so it has to match a key there
  // exactly.
  std::string SourcePackage;
  // The caller's own figure, which ItemsOf copies into the stored item; 0 when none was sent.
  int64_t SourceSizeBytes = 0;
  std::string TargetUsername;  // empty: SourceUser
  std::string TargetEmail;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using I = MigrationCreateItem;
    return base::json::Fields(
        Field("source_user", &I::SourceUser), Field("source_domain", &I::SourceDomain),
        Field("source_package", &I::SourcePackage), Field("source_size_bytes", &I::SourceSizeBytes),
        Field("target_username", &I::TargetUsername), Field("target_email", &I::TargetEmail));
  }
};

// MigrationCreateBody starts a run; a package_map that is present (even empty) stands in for
// a default package.
template <SourceKind K>
struct MigrationCreateBody {
  // CreateRun reads 0 as not sent and answers 400.
  int64_t ServerID = 0;
  std::string CollisionPolicy;
  // 0 means that there is no default; each item then needs an entry in PackageMap.
  int64_t DefaultPackageID = 0;
  // CreateRun brings this into range and does not refuse it: below 1 becomes 2, above 16 becomes
  // 16.
  int64_t Concurrency = 0;
  std::vector<MigrationCreateItem> Items;
  // Maps a source package's name to a package id of the panel. An entry of 0 or less counts as no
  // entry, and PackageFor then takes the default.
  std::optional<std::map<std::string, int64_t>> PackageMap;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using B = MigrationCreateBody;
    // Only the server's key differs between the kinds; it comes from SourceTraits, which CreateRun
    // also uses to name the key in its error.
    return base::json::Fields(Field(types::SourceTraits<K>::kServerIDKey, &B::ServerID),
                              Field("collision_policy", &B::CollisionPolicy),
                              Field("default_package_id", &B::DefaultPackageID),
                              Field("concurrency", &B::Concurrency), Field("items", &B::Items),
                              Field("package_map", &B::PackageMap));
  }
};

// MigrationCreated is the answer of a new run.
struct MigrationCreated {
  int64_t MigrationID = 0;
  int64_t ItemCount = 0;
  // CreateRun leaves this member alone, so its answer carries the default.
  std::string Status = "queued";
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("migration_id", &MigrationCreated::MigrationID),
                              Field("item_count", &MigrationCreated::ItemCount),
                              Field("status", &MigrationCreated::Status));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  // The states and policies are listed by hand, so a value added to the types has to be added here
  // too before the UI's unions know it. Templated bodies are entered once per kind, each under its
  // own name.
  m.Union("MigrationState",
          {types::kMigrationStateQueued, types::kMigrationStateRunning, types::kMigrationStateDone,
           types::kMigrationStateFailed, types::kMigrationStatePaused, types::kMigrationStateCancelled})
      .Union("MigrationItemState", {types::kMigrationItemStateQueued, types::kMigrationItemStateFetching,
                                    types::kMigrationItemStateConverting, types::kMigrationItemStateRestoring,
                                    types::kMigrationItemStateDone, types::kMigrationItemStateFailed,
                                    types::kMigrationItemStateSkipped})
      .Union("CollisionPolicy", {types::kCollisionPolicySkip, types::kCollisionPolicyRename,
                                 types::kCollisionPolicyOverwrite, types::kCollisionPolicyFail})
      .Interface<types::DAServer>("DAServer")
      .Interface<types::WHMServer>("WHMServer")
      .Interface<types::DAMigration>("DAMigration")
      .Interface<types::WHMMigration>("WHMMigration")
      .Interface<types::MigrationItem>("MigrationItem")
      .Interface<ServerCreateBody<SourceKind::kDA>>("DAServerCreateBody")
      .Interface<ServerCreateBody<SourceKind::kWHM>>("WHMServerCreateBody")
      .Interface<ProbeBody>("ProbeBody")
      .Interface<DAProbe>("DAProbe")
      .Interface<WHMProbe>("WHMProbe")
      .Interface<DAUser>("DAUser")
      .Interface<DAPackage>("DAPackage")
      .Interface<WHMAccount>("WHMAccount")
      .Interface<WHMPackage>("WHMPackage")
      .Interface<MigrationCreateItem>("MigrationCreateItem")
      .Interface<MigrationCreateBody<SourceKind::kDA>>("DAMigrationCreateBody")
      .Interface<MigrationCreateBody<SourceKind::kWHM>>("WHMMigrationCreateBody")
      .Interface<MigrationCreated>("MigrationCreated");
}

}  // namespace vestrion::api::migrations
