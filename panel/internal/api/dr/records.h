// The JSON bodies and answers of the disaster-recovery routes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/store/dr.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_backups.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::dr {

// DRReq is the body of a probe and of a start; unknown members are ignored.
struct DRReq {
  std::string Kind;  // "s3", "sftp" or "local"
  std::string RepoURL;
  std::map<std::string, std::string> Credentials;  // "repo_password" and the kind's own
  std::string SnapshotID;                          // start only; empty: the latest
  bool ConfirmReplaceDB = false;
  bool DryRun = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("kind", &DRReq::Kind), Field("repo_url", &DRReq::RepoURL),
                              Field("credentials", &DRReq::Credentials),
                              Field("snapshot_id", &DRReq::SnapshotID, kOmitEmpty),
                              Field("confirm_replace_db", &DRReq::ConfirmReplaceDB, kOmitEmpty),
                              Field("dry_run", &DRReq::DryRun, kOmitEmpty));
  }
};

struct DREligibility {
  bool Eligible = false;
  int64_t AccountCount = 0;
  bool PriorDRSucceeded = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("eligible", &DREligibility::Eligible),
                              Field("account_count", &DREligibility::AccountCount),
                              Field("prior_dr_succeeded", &DREligibility::PriorDRSucceeded));
  }
};

struct DRLatestMeta {
  std::string ID;
  base::Time Time;
  std::string Hostname;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &DRLatestMeta::ID), Field("time", &DRLatestMeta::Time),
                              Field("hostname", &DRLatestMeta::Hostname));
  }
};

// DRProbe is what a repository holds: its panel snapshots, how many accounts its account
// snapshots name and which components; with a panel snapshot, the latest and its age.
struct DRProbe {
  std::vector<rpc::ResticSnapshotWire> PanelMetaSnapshots;
  int64_t AccountsInRepo = 0;
  std::vector<std::string> ComponentsPresent;
  std::optional<DRLatestMeta> LatestMeta;
  std::optional<int64_t> RPOSeconds;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("panel_meta_snapshots", &DRProbe::PanelMetaSnapshots),
                              Field("accounts_in_repo", &DRProbe::AccountsInRepo),
                              Field("components_present", &DRProbe::ComponentsPresent),
                              Field("latest_meta", &DRProbe::LatestMeta, kOmitEmpty),
                              Field("rpo_seconds", &DRProbe::RPOSeconds, kOmitEmpty));
  }
};

struct DRStarted {
  int64_t DRRunID = 0;
  bool DryRun = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("dr_run_id", &DRStarted::DRRunID), Field("dry_run", &DRStarted::DryRun));
  }
};

// DRRunView is a run under its columns' names.
struct DRRunView {
  int64_t ID = 0;
  std::string State;
  bool DryRun = false;
  std::string SnapshotID;
  std::string DestinationKind;
  std::string DestinationURL;
  std::optional<int64_t> DestinationID;  // null until the run has one
  base::Time StartedAt;
  std::string FinishedAt;  // "" until the run ends
  std::string Error;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using V = DRRunView;
    return base::json::Fields(
        Field("id", &V::ID), Field("state", &V::State), Field("dry_run", &V::DryRun),
        Field("snapshot_id", &V::SnapshotID), Field("destination_kind", &V::DestinationKind),
        Field("destination_url", &V::DestinationURL), Field("destination_id", &V::DestinationID),
        Field("started_at", &V::StartedAt), Field("finished_at", &V::FinishedAt), Field("error", &V::Error));
  }
};

// DRStatus is a run with its accounts' progress (null when it has none) and their counts.
struct DRStatus {
  DRRunView Run;
  std::vector<store::DRRunAccount> Accounts;
  store::DRRunAccountCounts Counts;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("run", &DRStatus::Run),
                              Field("accounts", &DRStatus::Accounts, base::json::kNullWhenEmpty),
                              Field("counts", &DRStatus::Counts));
  }
};

inline void UIRecords(tsgen::Module& m) {
  m.Interface<DRReq>("DRReq")
      .Interface<DREligibility>("DREligibility")
      .Interface<rpc::ResticSnapshotWire>("DRSnapshot")
      .Interface<DRLatestMeta>("DRLatestMeta")
      .Interface<DRProbe>("DRProbe")
      .Interface<DRStarted>("DRStarted")
      .Interface<DRRunView>("DRRunView")
      .Interface<store::DRRunAccount>("DRRunAccount")
      .Interface<store::DRRunAccountCounts>("DRRunAccountCounts")
      .Interface<DRStatus>("DRStatus");
}

}  // namespace vestrion::api::dr
