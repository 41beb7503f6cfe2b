// Typed operations of the RPC client for the mail messages.
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages_mail.h"

namespace vestrion::rpc {

#define VESTRION_RPC_IF_account(op)
#define VESTRION_RPC_IF_web(op)
#define VESTRION_RPC_IF_db(op)
#define VESTRION_RPC_IF_backup(op)
#define VESTRION_RPC_IF_mail(op) op
#include "pkg/rpc/client_ops.inc"

}  // namespace vestrion::rpc
