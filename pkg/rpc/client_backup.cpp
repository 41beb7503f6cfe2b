// Typed operations of the RPC client for the backup messages.
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages_backup.h"

namespace vestrion::rpc {

#define VESTRION_RPC_IF_account(op)
#define VESTRION_RPC_IF_web(op)
#define VESTRION_RPC_IF_db(op)
#define VESTRION_RPC_IF_backup(op) op
#define VESTRION_RPC_IF_mail(op)
#include "pkg/rpc/client_ops.inc"

}  // namespace vestrion::rpc
