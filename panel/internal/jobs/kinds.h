// Every kind the panel runs: each resource declares its kinds in kinds_<resource>.h (the tags
// that queue them, their payload records and order keys) and kinds_<resource>.cpp (how the
// worker runs them); this list holds one line per resource, and kinds.cpp the other.
#pragma once

#include "panel/internal/jobs/kind.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/jobs/kinds_backup.h"
#include "panel/internal/jobs/kinds_databases.h"
#include "panel/internal/jobs/kinds_dns.h"
#include "panel/internal/jobs/kinds_domains.h"
#include "panel/internal/jobs/kinds_dr.h"
#include "panel/internal/jobs/kinds_installer.h"
#include "panel/internal/jobs/kinds_malware.h"
#include "panel/internal/jobs/kinds_migrations.h"
#include "panel/internal/jobs/kinds_ssl.h"
