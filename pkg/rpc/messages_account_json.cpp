// The JSON codecs of the account messages, compiled once for every user of messages_account.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_account.h"

VESTRION_RPC_ACCOUNT_RECORDS(VESTRION_JSON_INSTANTIATE)
