// The WebSocket side of a connection handed over by the HTTP server (internal).
#pragma once

#include <memory>

#include "panel/internal/http/server/http.h"
#include "pkg/base/fileutil.h"

namespace vestrion::httpserver::detail {

struct WebSocketOptions {
  base::Duration HandshakeTimeout;
  base::Duration IdleTimeout;  // the peer is pinged at half of it and dropped at it
  size_t MaxMessage = 0;
};

// AcceptWebSocket answers the opening handshake of r on fd (101 with extra_headers) and
// returns the socket. The WebSocket closes when ctx is cancelled.
base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(base::UniqueFd fd, const Request& r,
                                                         const Headers& extra_headers,
                                                         const WebSocketOptions& opts);

}  // namespace vestrion::httpserver::detail
