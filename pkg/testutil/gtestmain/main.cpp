// The main routine of every test program: GoogleTest's own, run in the host sandbox (so that no
// test changes the machine or leaves a server running), except that a run in which no test
// passed and some skipped themselves (no web servers, not root) exits with 77, which CTest
// reports as skipped instead of passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "pkg/testutil/hostsandbox/hostsandbox.h"

namespace {

constexpr int kAllSkipped = 77;

// Listing the tests or the flags runs no test: it needs no sandbox.
bool RunsNoTest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_list_tests") || arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!RunsNoTest(argc, argv)) {
    namespace sandbox = vestrion::testutil::hostsandbox;
    // Only the tests' own process comes back from Enter.
    if (auto entered = sandbox::Enter({.Shared = {VESTRION_SOURCE_DIR, VESTRION_BINARY_DIR}}); !entered) {
      std::fprintf(stderr, "%s\n", entered.error().Message().c_str());
      return 1;
    }
  }
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (status == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return kAllSkipped;
  return status;
}
