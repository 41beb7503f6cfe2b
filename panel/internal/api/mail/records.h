// The JSON bodies and answers of the mail routes: the mail stack and its host name, mail
// domains, mailboxes, aliases, spam policy and lists, the optional components and webmail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "panel/internal/store/mail.h"
#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::mail {

struct HostnameBody {
  std::string Hostname;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("hostname", &HostnameBody::Hostname));
  }
};

struct InstallMailResponse {
  bool AlreadyInstalled = false;
  bool PostfixReady = false;
  bool DovecotReady = false;
  std::string Hostname;  // the name that was installed
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallMailResponse::AlreadyInstalled),
                              Field("postfix_ready", &InstallMailResponse::PostfixReady),
                              Field("dovecot_ready", &InstallMailResponse::DovecotReady),
                              Field("hostname", &InstallMailResponse::Hostname));
  }
};

struct MailStatusResponse {
  bool Installed = false;
  std::string Hostname;  // as the last installation recorded it
  bool PostfixActive = false;
  bool DovecotActive = false;
  // Running: mailboxes take and give mail now, on this host's stack or on the mail node in force.
  bool Running = false;
  std::string MailNode;  // the label of the mail node in force; empty: mail lives on this host
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &MailStatusResponse::Installed),
                              Field("hostname", &MailStatusResponse::Hostname),
                              Field("postfix_active", &MailStatusResponse::PostfixActive),
                              Field("dovecot_active", &MailStatusResponse::DovecotActive),
                              Field("running", &MailStatusResponse::Running),
                              Field("mail_node", &MailStatusResponse::MailNode, base::json::kOmitEmpty));
  }
};

// MailHostnameOptions is every candidate of the mail host name and which one is in force.
struct MailHostnameOptions {
  std::string System;
  std::string Config;
  std::string Override;
  std::string Effective;
  std::string Source;  // "request", "settings", "config", "system" or ""
  // Recommended is the source of a name the install takes: the one in force when it is a full
  // host name, else the configured, the panel's or the system's; empty when none is.
  std::string Recommended;
  bool Installed = false;
  std::string InstalledOn;
  std::string Panel;  // the panel's own host name
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("system", &MailHostnameOptions::System), Field("config", &MailHostnameOptions::Config),
        Field("override", &MailHostnameOptions::Override),
        Field("effective", &MailHostnameOptions::Effective), Field("source", &MailHostnameOptions::Source),
        Field("recommended", &MailHostnameOptions::Recommended),
        Field("installed", &MailHostnameOptions::Installed),
        Field("installed_on", &MailHostnameOptions::InstalledOn),
        Field("panel", &MailHostnameOptions::Panel));
  }
};

struct SetMailHostnameResponse {
  std::string Hostname;
  bool OK = true;
  bool ReinstallRequired = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("hostname", &SetMailHostnameResponse::Hostname),
                              Field("ok", &SetMailHostnameResponse::OK),
                              Field("reinstall_required", &SetMailHostnameResponse::ReinstallRequired));
  }
};

struct CreateMailDomainBody {
  int64_t AccountID = 0;
  std::string Domain;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("account_id", &CreateMailDomainBody::AccountID),
                              Field("domain", &CreateMailDomainBody::Domain));
  }
};

// CreateMailboxBody names the mail domain by domain_id, or by account_id and domain.
struct CreateMailboxBody {
  std::optional<int64_t> DomainID;
  std::optional<int64_t> AccountID;
  std::string Domain;
  std::string LocalPart;
  std::string Password;
  std::optional<int64_t> QuotaBytes;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("domain_id", &CreateMailboxBody::DomainID), Field("account_id", &CreateMailboxBody::AccountID),
        Field("domain", &CreateMailboxBody::Domain), Field("local_part", &CreateMailboxBody::LocalPart),
        Field("password", &CreateMailboxBody::Password),
        Field("quota_bytes", &CreateMailboxBody::QuotaBytes));
  }
};

struct CreateMailboxResponse {
  store::Mailbox Mailbox;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("mailbox", &CreateMailboxResponse::Mailbox));
  }
};

struct MailboxPasswordBody {
  std::string Password;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("password", &MailboxPasswordBody::Password));
  }
};

struct MailboxQuotaBody {
  int64_t QuotaBytes = 0;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("quota_bytes", &MailboxQuotaBody::QuotaBytes));
  }
};

// MailAliasRecord is an alias as the list answers it.
struct MailAliasRecord {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string Domain;
  std::string LocalPart;  // empty: the domain's catch-all
  std::string Target;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("id", &MailAliasRecord::ID), Field("domain_id", &MailAliasRecord::DomainID),
        Field("domain", &MailAliasRecord::Domain), Field("local_part", &MailAliasRecord::LocalPart),
        Field("target", &MailAliasRecord::Target), Field("created_at", &MailAliasRecord::CreatedAt),
        Field("updated_at", &MailAliasRecord::UpdatedAt));
  }
};

struct CreateAliasBody {
  std::string Domain;
  std::string LocalPart;
  std::string Target;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &CreateAliasBody::Domain),
                              Field("local_part", &CreateAliasBody::LocalPart),
                              Field("target", &CreateAliasBody::Target));
  }
};

struct UpdateAliasBody {
  std::string Target;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("target", &UpdateAliasBody::Target));
  }
};

// MailAliasAnswer is a created or retargeted alias.
struct MailAliasAnswer {
  int64_t ID = 0;
  std::string Domain;
  std::string LocalPart;
  std::string Target;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &MailAliasAnswer::ID), Field("domain", &MailAliasAnswer::Domain),
                              Field("local_part", &MailAliasAnswer::LocalPart),
                              Field("target", &MailAliasAnswer::Target));
  }
};

struct PutSpamConfigBody {
  std::string Mode;
  double ThresholdSpam = 0;
  double ThresholdReject = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mode", &PutSpamConfigBody::Mode),
                              Field("threshold_spam", &PutSpamConfigBody::ThresholdSpam),
                              Field("threshold_reject", &PutSpamConfigBody::ThresholdReject));
  }
};

struct CreateSpamEntryBody {
  std::string Kind;  // "whitelist" or "blacklist"
  std::string Pattern;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("kind", &CreateSpamEntryBody::Kind),
                              Field("pattern", &CreateSpamEntryBody::Pattern));
  }
};

// InstallStatusResponse is an installation's outcome: "installed", or "installed_with_warnings"
// with what went wrong after it.
struct InstallStatusResponse {
  std::string Status;
  std::string Warning;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &InstallStatusResponse::Status),
                              Field("warning", &InstallStatusResponse::Warning, base::json::kOmitEmpty));
  }
};

struct RspamdStatusResponse {
  bool Installed = false;
  bool Active = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &RspamdStatusResponse::Installed),
                              Field("active", &RspamdStatusResponse::Active));
  }
};

struct RoundcubeStatusResponse {
  bool Installed = false;
  std::string URL;  // "/webmail/" when installed
  // Ready: a mailbox can sign on now; the webmail is installed and this host's Postfix and
  // Dovecot, which it reads and sends mail through, run.
  bool Ready = false;
  // The panel's own host name, under whose vhost alone the webmail opens; empty: the panel has
  // none, so the sign-on does not open.
  std::string PanelHostname;
  // The panel's last install of the webmail failed; installed is then false, whatever of it the
  // host holds, until an install succeeds.
  bool LastInstallFailed = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("installed", &RoundcubeStatusResponse::Installed),
        Field("url", &RoundcubeStatusResponse::URL, base::json::kOmitEmpty),
        Field("ready", &RoundcubeStatusResponse::Ready, base::json::kOmitEmpty),
        Field("panel_hostname", &RoundcubeStatusResponse::PanelHostname, base::json::kOmitEmpty),
        Field("last_install_failed", &RoundcubeStatusResponse::LastInstallFailed, base::json::kOmitEmpty));
  }
};

struct InstallRoundcubeResponse {
  std::string URL;  // the webmail's address on the mail host name
  bool Installed = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("url", &InstallRoundcubeResponse::URL),
                              Field("installed", &InstallRoundcubeResponse::Installed));
  }
};

// WebmailLoginResponse is the one-time sign-on address of a mailbox's webmail.
struct WebmailLoginResponse {
  std::string URL;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("url", &WebmailLoginResponse::URL));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<store::MailDomain>("MailDomain")
      .Interface<store::Mailbox>("Mailbox")
      .Interface<MailAliasRecord>("MailAlias")
      .Interface<MailAliasAnswer>("MailAliasAnswer")
      .Interface<HostnameBody>("MailHostnameBody")
      .Interface<InstallMailResponse>("InstallMailResponse")
      .Interface<MailStatusResponse>("MailStatusResponse")
      .Interface<MailHostnameOptions>("MailHostnameOptions")
      .Interface<SetMailHostnameResponse>("SetMailHostnameResponse")
      .Interface<CreateMailDomainBody>("CreateMailDomainBody")
      .Interface<CreateMailboxBody>("CreateMailboxBody")
      .Interface<CreateMailboxResponse>("CreateMailboxResponse")
      .Interface<MailboxPasswordBody>("MailboxPasswordBody")
      .Interface<MailboxQuotaBody>("MailboxQuotaBody")
      .Interface<CreateAliasBody>("CreateMailAliasBody")
      .Interface<UpdateAliasBody>("UpdateMailAliasBody")
      .Interface<store::SpamConfig>("SpamConfig")
      .Interface<store::SpamListEntry>("SpamListEntry")
      .Interface<PutSpamConfigBody>("PutSpamConfigBody")
      .Interface<CreateSpamEntryBody>("CreateSpamEntryBody")
      .Interface<InstallStatusResponse>("InstallStatusResponse")
      .Interface<RspamdStatusResponse>("RspamdStatusResponse")
      .Interface<RoundcubeStatusResponse>("RoundcubeStatusResponse")
      .Interface<InstallRoundcubeResponse>("InstallRoundcubeResponse")
      .Interface<WebmailLoginResponse>("WebmailLoginResponse");
}

}  // namespace vestrion::api::mail
