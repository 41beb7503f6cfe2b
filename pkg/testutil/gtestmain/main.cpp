// The main routine of every test program: GoogleTest's own, except that a run in which no test
// passed and some skipped themselves (no web servers, not root) exits with 77, which CTest
// reports as skipped instead of passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

constexpr int kAllSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (status == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return kAllSkipped;
  return status;
}
