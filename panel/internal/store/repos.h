// Repos is every repository of the store over one opened Store, for the main routines that
// build the components (and hand each one only what it uses) and for the API's Deps, whose
// route groups each take the repositories their handlers use. Components include the header
// of each repository they use, never this one.
#pragma once

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/dr.h"
#include "panel/internal/store/foreign.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/metrics.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/scriptinstalls.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/sessions.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/store.h"
#include "panel/internal/store/tx.h"

namespace vestrion::store {

struct Repos {
  // The store must stay open while the repositories are used.
  explicit Repos(Store& store)
      : Work(store.DB()),
        Accounts(store.DB()),
        Packages(store.DB()),
        Sessions(store.DB()),
        Jobs(store.DB()),
        Settings(store.DB()),
        Hierarchy(store.DB()),
        Domains(store.DB()),
        DNS(store.DB()),
        Certificates(store.DB()),
        Databases(store.DB()),
        AccountSettings(store.DB()),
        ScriptInstalls(store.DB()),
        Mail(store.DB()),
        Metrics(store.DB(), store.MetricsDB()),
        Backups(store.DB()),
        DR(store.DB()),
        Security(store.DB(), store.SecurityDB()),
        Foreign(store.DB()) {}

  UnitOfWork Work;  // the changes whose rows and jobs commit together
  AccountRepo Accounts;
  PackageRepo Packages;
  SessionRepo Sessions;
  JobRepo Jobs;
  SettingsRepo Settings;
  HierarchyRepo Hierarchy;
  DomainRepo Domains;
  DNSRepo DNS;
  CertificateRepo Certificates;
  DatabaseRepo Databases;
  AccountSettingsRepo AccountSettings;
  ScriptInstallRepo ScriptInstalls;
  MailRepo Mail;
  MetricsRepo Metrics;
  BackupRepo Backups;
  DRRepo DR;
  SecurityRepo Security;
  ForeignRepo Foreign;
};

}  // namespace vestrion::store
