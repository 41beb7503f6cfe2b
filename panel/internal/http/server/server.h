// Server: an HTTP/1.1 server. An event loop thread accepts connections, reads request
// headers and moves body and answer bytes; handlers run on a bounded pool of threads, so
// they may block (those that never do may be answered on the loop), and an idle connection
// holds no thread. Timing follows the
// panel's needs: a deadline for the request headers, one for the whole request, one for
// writing the answer (handlers may extend both), and an idle limit between requests on a
// kept-alive connection.
//
//   Server srv(ServerOptions{.Addr = "127.0.0.1:8090"}, handler, log);
//   if (auto r = srv.Listen(); !r) return r.error();
//   std::thread stop([&] { ctx.Wait(); srv.Shutdown(grace_ctx); });
//   auto served = srv.Serve();   // ErrServerClosed after Shutdown
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "panel/internal/http/server/http.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::httpserver {

inline const base::Error ErrServerClosed = base::Sentinel("http: Server closed");

struct ServerOptions {
  // "host:port"; an empty host listens on every address, an empty text on port 80.
  std::string Addr;
  base::Duration ReadHeaderTimeout = std::chrono::seconds(5);
  base::Duration ReadTimeout = std::chrono::seconds(30);
  base::Duration WriteTimeout = std::chrono::seconds(30);
  base::Duration IdleTimeout = std::chrono::seconds(120);
  size_t MaxHeaderBytes = size_t{1} << 20;
  // Handlers run on at most this many threads at once; further requests wait for one.
  // Handlers that extend their deadlines for long work, or take their connection over as
  // a WebSocket, leave the count. Request bodies up to the JSON limit are read before the
  // handler runs, so a slow client holds no handler thread while it sends one.
  size_t HandlerThreads = 8;
  // Extra headers of the answers the server writes itself (a malformed request, a
  // handler that threw), which never pass through the handler chain.
  Headers ErrorHeaders;
  // Ping interval of upgraded WebSockets; a peer silent for twice this is dropped.
  base::Duration WebsocketPingInterval = std::chrono::seconds(60);
  // Connections held at once. Past it a new connection sheds the one idle longest (an idle
  // keep-alive connection, or one that has sent nothing yet); with none idle it is refused.
  // 0: the descriptor limit less a reserve for the rest of the process, so that a new
  // client is served while others hold connections open.
  size_t MaxConnections = 0;
  // Picks the requests whose handler answers from memory at once: it waits for nothing (no
  // store, agent, lock held for long, body read or upgrade) and its answer is small. They are
  // answered on the event loop thread that read them, without a trip through the handler
  // threads and back; a request with a body still to read never is. Empty: none.
  std::function<bool(const Request&)> NeverBlocks;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler, base::Logger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds the address: "listen tcp <addr>: <cause>" on failure.
  base::Result<void> Listen();
  // Addr is the bound address, with the port chosen by the system for port 0.
  std::string Addr() const;
  // Serve accepts connections until Shutdown; it then fails with ErrServerClosed.
  base::Result<void> Serve();
  // Shutdown stops accepting, closes idle connections and waits for requests in flight
  // until ctx ends; it then cancels their contexts, cuts their connections, waits for
  // their handlers to return and fails with ctx's error.
  base::Result<void> Shutdown(const base::Context& ctx);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrion::httpserver
