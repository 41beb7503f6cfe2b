// Shared set-up of the end-to-end API tests that run the real web servers: the checks that
// decide whether they can run here, and the start of nginx, Apache and PHP-FPM in the web test
// sandbox. The including test target defines VESTRION_SOURCE_DIR (for the stand-in systemctl).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/webtest/webtest.h"

namespace vestrion::httpapi::e2e {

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

// StartWebStack puts the stand-in systemctl first on the runners' PATH, sets the host up and
// starts nginx, Apache and PHP-FPM php into services; it gives what failed, or empty. Call it
// before any other thread starts.
inline std::string StartWebStack(std::vector<std::unique_ptr<agent::webtest::Service>>& services,
                                 const std::string& php) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other threads yet
  const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other threads yet
  ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
  if (auto setup = agent::webtest::RunWebSetup(); !setup) return setup.error().Message();
  for (auto start : {&agent::webtest::StartNginx, &agent::webtest::StartApache}) {
    auto service = start();
    if (!service) return service.error().Message();
    services.push_back(std::move(*service));
  }
  auto fpm = agent::webtest::StartPhpFpm(php);
  if (!fpm) return fpm.error().Message();
  services.push_back(std::move(*fpm));
  return {};
}

}  // namespace vestrion::httpapi::e2e
