// vestrionctl: the administrator's command-line tool.
#include <iostream>
#include <string_view>

#include "pkg/base/version.h"

int main(int argc, char** argv) {
  using namespace vestrion;  // NOLINT(google-build-using-namespace)
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "--version") {
    std::cout << base::VersionText() << "\n";
    return 0;
  }
  std::cerr << "usage: vestrionctl <command> [arguments]\n";
  return 2;
}
