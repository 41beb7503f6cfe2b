// The JSON codecs of the SSH group's records, compiled once for every user of messages_ssh.h.
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_ssh.h"

VESTRION_RPC_SSH_RECORDS(VESTRION_JSON_INSTANTIATE)
