// Every agent message record: the headers of all handler groups (messages_<group>.h).
#pragma once

#include "pkg/rpc/messages_accounts.h"   // IWYU pragma: export
#include "pkg/rpc/messages_backups.h"    // IWYU pragma: export
#include "pkg/rpc/messages_core.h"       // IWYU pragma: export
#include "pkg/rpc/messages_cron.h"       // IWYU pragma: export
#include "pkg/rpc/messages_crowdsec.h"   // IWYU pragma: export
#include "pkg/rpc/messages_databases.h"  // IWYU pragma: export
#include "pkg/rpc/messages_dns.h"        // IWYU pragma: export
#include "pkg/rpc/messages_files.h"      // IWYU pragma: export
#include "pkg/rpc/messages_mail.h"       // IWYU pragma: export
#include "pkg/rpc/messages_malware.h"    // IWYU pragma: export
#include "pkg/rpc/messages_metrics.h"    // IWYU pragma: export
#include "pkg/rpc/messages_opendkim.h"   // IWYU pragma: export
#include "pkg/rpc/messages_phpini.h"     // IWYU pragma: export
#include "pkg/rpc/messages_postfwd.h"    // IWYU pragma: export
#include "pkg/rpc/messages_roundcube.h"  // IWYU pragma: export
#include "pkg/rpc/messages_rspamd.h"     // IWYU pragma: export
#include "pkg/rpc/messages_ssh.h"        // IWYU pragma: export
#include "pkg/rpc/messages_waf.h"        // IWYU pragma: export
#include "pkg/rpc/messages_web.h"        // IWYU pragma: export
#include "pkg/rpc/messages_wordpress.h"  // IWYU pragma: export
