// The JSON codecs of the Mail group's records, compiled once for every user of messages_mail.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_mail.h"

VESTRION_RPC_MAIL_RECORDS(VESTRION_JSON_INSTANTIATE)
