// Request and response records of the Mail handler group, the agent methods for mail domains, mailboxes
// and the mail stack. Each method X has XReq (the envelope's "params") and XResp (its "result").
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/json.h"

namespace vestrion::rpc {

// InstallMailStack: installs and configures Postfix and Dovecot to serve the mail tables of the panel
// database at panel_db_path; idempotent.
struct InstallMailStackReq {
  std::string Hostname;
  std::string PanelDBPath;
  std::string TLSCertPath;
  std::string TLSKeyPath;

  friend bool operator==(const InstallMailStackReq&, const InstallMailStackReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("hostname", &InstallMailStackReq::Hostname),
        Field("panel_db_path", &InstallMailStackReq::PanelDBPath),
        Field("tls_cert_path", &InstallMailStackReq::TLSCertPath, base::json::kOmitEmpty),
        Field("tls_key_path", &InstallMailStackReq::TLSKeyPath, base::json::kOmitEmpty));
  }
};

struct InstallMailStackResp {
  bool AlreadyInstalled = false;
  bool PostfixReady = false;
  bool DovecotReady = false;

  friend bool operator==(const InstallMailStackResp&, const InstallMailStackResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("already_installed", &InstallMailStackResp::AlreadyInstalled),
                              Field("postfix_ready", &InstallMailStackResp::PostfixReady),
                              Field("dovecot_ready", &InstallMailStackResp::DovecotReady));
  }
};

// EnsureMailDomain: creates the mail directory of one domain under "Maildir" in the account's home (mode
// 0700, owned by the uid); the domain name is validated.
struct EnsureMailDomainReq {
  uint32_t UID = 0;
  std::string Domain;

  friend bool operator==(const EnsureMailDomainReq&, const EnsureMailDomainReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &EnsureMailDomainReq::UID),
                              Field("domain", &EnsureMailDomainReq::Domain));
  }
};

struct EnsureMailDomainResp {
  friend bool operator==(const EnsureMailDomainResp&, const EnsureMailDomainResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// RemoveMailDomain: removes the mail directory of one domain of the account with all its mailboxes; the
// domain name is validated.
struct RemoveMailDomainReq {
  uint32_t UID = 0;
  std::string Domain;

  friend bool operator==(const RemoveMailDomainReq&, const RemoveMailDomainReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &RemoveMailDomainReq::UID),
                              Field("domain", &RemoveMailDomainReq::Domain));
  }
};

struct RemoveMailDomainResp {
  friend bool operator==(const RemoveMailDomainResp&, const RemoveMailDomainResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// CreateMailbox: creates a mailbox's Maildir ("new", "cur" and "tmp", mode 0700) under "Maildir" in the
// account's home, the domain's directory first.
struct CreateMailboxReq {
  uint32_t UID = 0;
  std::string Domain;
  std::string LocalPart;

  friend bool operator==(const CreateMailboxReq&, const CreateMailboxReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &CreateMailboxReq::UID),
                              Field("domain", &CreateMailboxReq::Domain),
                              Field("local_part", &CreateMailboxReq::LocalPart));
  }
};

struct CreateMailboxResp {
  std::string MaildirPath;

  friend bool operator==(const CreateMailboxResp&, const CreateMailboxResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("maildir_path", &CreateMailboxResp::MaildirPath));
  }
};

// DeleteMailbox: deletes a mailbox's Maildir with its mail.
struct DeleteMailboxReq {
  uint32_t UID = 0;
  std::string Domain;
  std::string LocalPart;

  friend bool operator==(const DeleteMailboxReq&, const DeleteMailboxReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &DeleteMailboxReq::UID),
                              Field("domain", &DeleteMailboxReq::Domain),
                              Field("local_part", &DeleteMailboxReq::LocalPart));
  }
};

struct DeleteMailboxResp {
  friend bool operator==(const DeleteMailboxResp&, const DeleteMailboxResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetMailboxPassword: does nothing on the host and answers success (mailbox passwords live in the panel
// database, which Dovecot reads).
struct SetMailboxPasswordReq {
  std::string Domain;
  std::string LocalPart;

  friend bool operator==(const SetMailboxPasswordReq&, const SetMailboxPasswordReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &SetMailboxPasswordReq::Domain),
                              Field("local_part", &SetMailboxPasswordReq::LocalPart));
  }
};

struct SetMailboxPasswordResp {
  friend bool operator==(const SetMailboxPasswordResp&, const SetMailboxPasswordResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// SetMailboxQuota: does nothing on the host and answers success (quotas live in the panel database).
struct SetMailboxQuotaReq {
  uint32_t UID = 0;
  std::string Domain;
  std::string LocalPart;
  int64_t Bytes = 0;

  friend bool operator==(const SetMailboxQuotaReq&, const SetMailboxQuotaReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("uid", &SetMailboxQuotaReq::UID), Field("domain", &SetMailboxQuotaReq::Domain),
        Field("local_part", &SetMailboxQuotaReq::LocalPart), Field("bytes", &SetMailboxQuotaReq::Bytes));
  }
};

struct SetMailboxQuotaResp {
  friend bool operator==(const SetMailboxQuotaResp&, const SetMailboxQuotaResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// MailboxUsage: adds up a mailbox's stored mail.
struct MailboxUsageReq {
  uint32_t UID = 0;
  std::string Domain;
  std::string LocalPart;

  friend bool operator==(const MailboxUsageReq&, const MailboxUsageReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &MailboxUsageReq::UID), Field("domain", &MailboxUsageReq::Domain),
                              Field("local_part", &MailboxUsageReq::LocalPart));
  }
};

struct MailboxUsageResp {
  int64_t Bytes = 0;
  int64_t Messages = 0;

  friend bool operator==(const MailboxUsageResp&, const MailboxUsageResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("bytes", &MailboxUsageResp::Bytes),
                              Field("messages", &MailboxUsageResp::Messages));
  }
};

// MailStatus: reports whether the mail packages are installed and the two services run.
struct MailStatusReq {
  friend bool operator==(const MailStatusReq&, const MailStatusReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct MailStatusResp {
  bool Installed = false;
  bool PostfixActive = false;
  bool DovecotActive = false;
  std::string Hostname;

  friend bool operator==(const MailStatusResp&, const MailStatusResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("installed", &MailStatusResp::Installed),
                              Field("postfix_active", &MailStatusResp::PostfixActive),
                              Field("dovecot_active", &MailStatusResp::DovecotActive),
                              Field("hostname", &MailStatusResp::Hostname, base::json::kOmitEmpty));
  }
};

// ReloadMailMaps: reloads Postfix after the mail tables changed; a failing reload is logged, and the call
// succeeds regardless.
struct ReloadMailMapsReq {
  friend bool operator==(const ReloadMailMapsReq&, const ReloadMailMapsReq&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

struct ReloadMailMapsResp {
  friend bool operator==(const ReloadMailMapsResp&, const ReloadMailMapsResp&) = default;
  static constexpr auto JsonFields() { return base::json::Fields(); }
};

// EnsureDKIMKey: makes sure the domain has its DKIM signing key (an RSA key of 2048 bits, created when
// missing under "/etc/vestrion/dkim") and answers its public half; when it was created, OpenDKIM's tables are
// rebuilt and OpenDKIM is reloaded.
struct EnsureDKIMKeyReq {
  std::string Domain;

  friend bool operator==(const EnsureDKIMKeyReq&, const EnsureDKIMKeyReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &EnsureDKIMKeyReq::Domain));
  }
};

struct EnsureDKIMKeyResp {
  bool Existed = false;
  std::string Selector;
  std::string PublicKey;
  std::string DNSRecord;

  friend bool operator==(const EnsureDKIMKeyResp&, const EnsureDKIMKeyResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("existed", &EnsureDKIMKeyResp::Existed),
                              Field("selector", &EnsureDKIMKeyResp::Selector),
                              Field("public_key", &EnsureDKIMKeyResp::PublicKey),
                              Field("dns_record", &EnsureDKIMKeyResp::DNSRecord));
  }
};

// GetDKIMPublicKey: answers the public half of an existing DKIM key.
struct GetDKIMPublicKeyReq {
  std::string Domain;

  friend bool operator==(const GetDKIMPublicKeyReq&, const GetDKIMPublicKeyReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &GetDKIMPublicKeyReq::Domain));
  }
};

struct GetDKIMPublicKeyResp {
  std::string Selector;
  std::string PublicKey;
  std::string DNSRecord;

  friend bool operator==(const GetDKIMPublicKeyResp&, const GetDKIMPublicKeyResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("selector", &GetDKIMPublicKeyResp::Selector),
                              Field("public_key", &GetDKIMPublicKeyResp::PublicKey),
                              Field("dns_record", &GetDKIMPublicKeyResp::DNSRecord));
  }
};

// MailExportMaildir: packs a mailbox's Maildir into a gzip-compressed tar file, for moving it to another
// node.
struct MailExportMaildirReq {
  uint32_t UID = 0;
  std::string Domain;
  std::string LocalPart;
  std::string OutPath;

  friend bool operator==(const MailExportMaildirReq&, const MailExportMaildirReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &MailExportMaildirReq::UID),
                              Field("domain", &MailExportMaildirReq::Domain),
                              Field("local_part", &MailExportMaildirReq::LocalPart),
                              Field("out_path", &MailExportMaildirReq::OutPath));
  }
};

struct MailExportMaildirResp {
  int64_t SizeBytes = 0;

  friend bool operator==(const MailExportMaildirResp&, const MailExportMaildirResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("size_bytes", &MailExportMaildirResp::SizeBytes));
  }
};

// MailImportMaildir: unpacks a gzip-compressed tar file made by MailExportMaildir into a mailbox's Maildir;
// an entry that would climb out of it is refused.
struct MailImportMaildirReq {
  uint32_t UID = 0;
  std::string Domain;
  std::string LocalPart;
  std::string SrcPath;

  friend bool operator==(const MailImportMaildirReq&, const MailImportMaildirReq&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("uid", &MailImportMaildirReq::UID),
                              Field("domain", &MailImportMaildirReq::Domain),
                              Field("local_part", &MailImportMaildirReq::LocalPart),
                              Field("src_path", &MailImportMaildirReq::SrcPath));
  }
};

struct MailImportMaildirResp {
  int64_t Entries = 0;
  int64_t Bytes = 0;

  friend bool operator==(const MailImportMaildirResp&, const MailImportMaildirResp&) = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("entries", &MailImportMaildirResp::Entries),
                              Field("bytes", &MailImportMaildirResp::Bytes));
  }
};

}  // namespace vestrion::rpc

// Every record of this header, in order; their codecs are compiled once, in messages_mail_json.cpp.
#define VESTRION_RPC_MAIL_RECORDS(X)       \
  X(vestrion::rpc::InstallMailStackReq)    \
  X(vestrion::rpc::InstallMailStackResp)   \
  X(vestrion::rpc::EnsureMailDomainReq)    \
  X(vestrion::rpc::EnsureMailDomainResp)   \
  X(vestrion::rpc::RemoveMailDomainReq)    \
  X(vestrion::rpc::RemoveMailDomainResp)   \
  X(vestrion::rpc::CreateMailboxReq)       \
  X(vestrion::rpc::CreateMailboxResp)      \
  X(vestrion::rpc::DeleteMailboxReq)       \
  X(vestrion::rpc::DeleteMailboxResp)      \
  X(vestrion::rpc::SetMailboxPasswordReq)  \
  X(vestrion::rpc::SetMailboxPasswordResp) \
  X(vestrion::rpc::SetMailboxQuotaReq)     \
  X(vestrion::rpc::SetMailboxQuotaResp)    \
  X(vestrion::rpc::MailboxUsageReq)        \
  X(vestrion::rpc::MailboxUsageResp)       \
  X(vestrion::rpc::MailStatusReq)          \
  X(vestrion::rpc::MailStatusResp)         \
  X(vestrion::rpc::ReloadMailMapsReq)      \
  X(vestrion::rpc::ReloadMailMapsResp)     \
  X(vestrion::rpc::EnsureDKIMKeyReq)       \
  X(vestrion::rpc::EnsureDKIMKeyResp)      \
  X(vestrion::rpc::GetDKIMPublicKeyReq)    \
  X(vestrion::rpc::GetDKIMPublicKeyResp)   \
  X(vestrion::rpc::MailExportMaildirReq)   \
  X(vestrion::rpc::MailExportMaildirResp)  \
  X(vestrion::rpc::MailImportMaildirReq)   \
  X(vestrion::rpc::MailImportMaildirResp)
VESTRION_RPC_MAIL_RECORDS(VESTRION_JSON_EXTERN)
