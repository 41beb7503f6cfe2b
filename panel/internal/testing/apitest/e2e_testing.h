// Shared set-up of the end-to-end API tests that run the real web servers: the checks that
// decide whether they can run here, and the start of nginx, Apache and PHP-FPM in the web test
// sandbox. The including test target defines VESTRION_SOURCE_DIR (for the stand-in systemctl).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/server/rpc/rpc.h"
#include "agent/testing/webtest/webtest.h"
#include "panel/internal/agentclient/agentclient.h"
#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"

namespace vestrion::apitest {

// Eventually polls done until it holds or limit has passed.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// AwaitMessage waits up to 30 s for a message with subject in a Maildir folder and gives its
// path, or empty.
inline std::string AwaitMessage(const std::string& dir, const std::string& subject) {
  std::string found;
  Eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
          auto text = base::ReadFile(e.path().string());
          if (text && text->find("Subject: " + subject + "\n") != std::string::npos) {
            found = e.path().string();
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30));
  return found;
}

// WebStackUnavailable tells why the web servers cannot run here, or gives empty.
inline std::string WebStackUnavailable() {
  if (::geteuid() != 0) return "needs root";
  if (auto why = agent::webtest::Unavailable(
          {"nginx", "apache2", "a2enmod", "php-fpm8.2", "curl", "python3", "useradd", "groupadd", "userdel"});
      !why.empty()) {
    return why + " is not installed";
  }
  return {};
}

using agent::webtest::StartWebStack;

// AgentOnSocket serves an in-process agent's methods on a unix socket and dials it as the
// panel does: a connection per worker loop and one for the handlers, and calls that may wait
// for a connection while reloads run.
class AgentOnSocket {
 public:
  AgentOnSocket() = default;
  AgentOnSocket(const AgentOnSocket&) = delete;
  AgentOnSocket& operator=(const AgentOnSocket&) = delete;
  ~AgentOnSocket() { Stop(); }

  // Start serves dispatcher at socket and dials it; it gives what failed, or empty.
  std::string Start(const agent::Dispatcher& dispatcher, const std::string& socket) {
    std::tie(stop_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::jthread([this, &dispatcher, socket] {
      (void)agent::Serve(stop_, dispatcher, agent::ServerConfig{.SocketPath = socket});
    });
    std::error_code ec;
    if (!Eventually([&] { return std::filesystem::exists(socket, ec); }, std::chrono::seconds(10))) {
      return "the agent socket did not appear";
    }
    auto client = agentclient::Dial(socket, {.CallTimeout = std::chrono::minutes(10), .Connections = 3});
    if (!client) return client.error().Message();
    client_ = std::move(*client);
    return {};
  }

  agentclient::Client& Client() { return *client_; }

  // Stop ends serving; the client stays open until this is destroyed.
  void Stop() {
    cancel_();  // does nothing before Start
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Context stop_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  std::unique_ptr<agentclient::Client> client_;
};

}  // namespace vestrion::apitest
