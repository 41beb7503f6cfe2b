// The JSON codecs of the Accounts group's records, compiled once for every user of messages_accounts.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_accounts.h"

VESTRION_RPC_ACCOUNTS_RECORDS(VESTRION_JSON_INSTANTIATE)
