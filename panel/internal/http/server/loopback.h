#pragma once

// A server for tests that talk to a handler over a real socket.

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "panel/internal/http/server/server.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"

namespace vestrion::httpserver {

// LoopbackServer serves a handler on 127.0.0.1 at a free port (unless opts.Addr says
// otherwise) from Start until Stop or its end.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { Stop(); }

  base::Result<void> Start(Handler handler, ServerOptions opts = {}) {
    Stop();
    if (opts.Addr.empty()) opts.Addr = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(opts), std::move(handler), base::Logger::Discard());
    if (auto r = server_->Listen(); !r) {
      server_.reset();
      return r;
    }
    serve_ = std::async(std::launch::async, [s = server_.get()] { return s->Serve(); });
    return {};
  }

  void Stop() {
    if (!server_) return;
    (void)server_->Shutdown(base::Context());
    (void)serve_.get();
    server_.reset();
  }

  bool Running() const { return server_ != nullptr; }
  std::string Addr() const { return server_->Addr(); }

 private:
  std::unique_ptr<Server> server_;
  std::future<base::Result<void>> serve_;
};

}  // namespace vestrion::httpserver
