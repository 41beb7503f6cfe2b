// Every agent message record.
#pragma once

#include "pkg/rpc/messages_account.h"  // IWYU pragma: export
#include "pkg/rpc/messages_backup.h"   // IWYU pragma: export
#include "pkg/rpc/messages_db.h"       // IWYU pragma: export
#include "pkg/rpc/messages_mail.h"     // IWYU pragma: export
#include "pkg/rpc/messages_web.h"      // IWYU pragma: export
