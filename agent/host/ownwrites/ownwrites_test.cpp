#include "agent/host/ownwrites/ownwrites.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::ownwrites {
namespace {

using std::chrono::steady_clock;

class RegistryTest : public ::testing::Test {
 protected:
  // Open writes content to name and opens it, as the watcher's event holds the file.
  base::UniqueFd Open(const std::string& name, const std::string& content) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Join(name), content));
    return base::UniqueFd(::open(dir_.Join(name).c_str(), O_RDONLY | O_CLOEXEC));
  }

  testutil::TempDir dir_;
  steady_clock::time_point now_{};
  Registry reg_{[this] { return now_; }};
};

TEST_F(RegistryTest, ClaimsOnlyThePathWithTheWrittenContent) {
  const std::string page = "<html>coming soon</html>\n";
  struct Case {
    std::string Name;
    std::string Noted;    // file name noted; empty: none
    std::string Claimed;  // file name of the event
    std::string Content;  // what the file holds
    bool Want;
  };
  const std::vector<Case> cases = {
      {"as written", "index.html", "index.html", page, true},
      {"other content", "index.html", "index.html", "<?php eval($_POST['x']); ?>", false},
      {"same size, other bytes", "index.html", "index.html", std::string(page.size(), 'a'), false},
      {"longer", "index.html", "index.html", page + "<?php ?>", false},
      {"empty", "index.html", "index.html", "", false},
      {"nothing noted", "", "index.html", page, false},
      {"other path", "index.html", "index.php", page, false},  // last: its note stays
  };
  for (const auto& c : cases) {
    if (!c.Noted.empty()) reg_.Note(dir_.Join(c.Noted), page);
    const base::UniqueFd fd = Open(c.Claimed, c.Content);
    ASSERT_TRUE(fd) << c.Name;
    EXPECT_EQ(reg_.Claim(dir_.Join(c.Claimed), fd.get()), c.Want) << c.Name;
    // The note is used up: the same event again is not the agent's.
    EXPECT_FALSE(reg_.Claim(dir_.Join(c.Claimed), fd.get())) << c.Name;
    // The descriptor's offset is left where it was, for whoever reads it next.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << c.Name;
  }
  EXPECT_EQ(reg_.Size(), 1U);
}

TEST_F(RegistryTest, OldNotesLapseAndArePruned) {
  reg_.Note(dir_.Join("a"), "x");
  now_ += kKeep + std::chrono::seconds(1);
  const base::UniqueFd fd = Open("a", "x");
  EXPECT_FALSE(reg_.Claim(dir_.Join("a"), fd.get())) << "a note older than kKeep";

  for (size_t i = 0; i < kPruneAbove; ++i) reg_.Note(dir_.Join("old" + std::to_string(i)), "x");
  now_ += kKeep + std::chrono::seconds(1);
  reg_.Note(dir_.Join("fresh"), "x");
  EXPECT_EQ(reg_.Size(), 1U);
}

TEST_F(RegistryTest, ADirectoryIsNeverClaimed) {
  reg_.Note(dir_.path(), "");
  const base::UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(reg_.Claim(dir_.path(), fd.get()));
}

}  // namespace
}  // namespace vestrion::agent::ownwrites
