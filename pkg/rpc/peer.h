// The uid of the process at the other end of a unix stream connection.
#pragma once

#include <cstdint>

#include "pkg/base/result.h"

namespace vestrion::rpc {

// PeerUID reads the peer credentials (SO_PEERCRED) of a connected unix stream socket: the
// uid of the peer process when it connected.
base::Result<uint32_t> PeerUID(int fd);

}  // namespace vestrion::rpc
