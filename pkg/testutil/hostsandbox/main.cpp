// vestrion-test-sandbox: runs a test that is not a GoogleTest program (a script, a browser test)
// in the host sandbox the GoogleTest programs make for themselves.
//
//   vestrion-test-sandbox [--share PATH]... -- PROGRAM [ARG]...
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/testutil/hostsandbox/hostsandbox.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: vestrion-test-sandbox [--share PATH]... -- PROGRAM [ARG]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vestrion::testutil::hostsandbox::Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg != "--share" || i + 1 == argc) return Usage();
    options.Shared.emplace_back(argv[++i]);
  }
  if (i + 1 >= argc) return Usage();
  char** program = argv + i + 1;
  if (auto entered = vestrion::testutil::hostsandbox::Enter(options); !entered) {
    std::fprintf(stderr, "vestrion-test-sandbox: %s\n", entered.error().Message().c_str());
    return 1;
  }
  ::execvp(program[0], program);
  std::fprintf(stderr, "vestrion-test-sandbox: %s: %s\n", program[0], std::strerror(errno));
  return 127;
}
