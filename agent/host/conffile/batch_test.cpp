#include "agent/host/conffile/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::conffile {
namespace {

namespace fs = std::filesystem;

// Server stands for a service whose configuration is the files of one directory: its test
// fails while any of them holds "bad", naming the first such file.
class Server {
 public:
  explicit Server(std::string dir) : dir_(std::move(dir)) {}

  // The callbacks capture this, so the Server must outlive the Batch built from these options.
  BatchOptions Options(std::chrono::milliseconds window) {
    return {.Service = "svc",
            .Test = [this]() -> base::Result<void> {
              ++tests_;
              // The iteration order is unspecified, so with two bad files either may be named.
              // Exact messages can still be expected because FindCulprits adds files back one at a
              // time, leaving at most one bad file from the batch in place.
              for (const auto& e : fs::directory_iterator(dir_)) {
                if (base::ReadFile(e.path().string()).value_or("").find("bad") != std::string::npos)
                  return base::Errorf("bad line in %s", e.path().filename().string());
              }
              return {};
            },
            .Reload = [this]() -> base::Result<void> {
              ++reloads_;
              // These options set no Check, so Process has no fallback to try and hands this error
              // to every active change through its ReloadFailed.
              if (fail_reload_) return base::New("reload refused");
              return {};
            },
            .Window = window};
  }
  // CheckedOptions adds a check of the written files alone, which sees "bad" but not "clash":
  // a clash shows only in the whole configuration, whose reload the service then refuses.
  BatchOptions CheckedOptions() {
    BatchOptions options = Options(std::chrono::milliseconds(0));
    options.Check = [this](const std::vector<std::string>& paths) -> base::Result<void> {
      // Recorded before the verdict, so a failing check counts as well.
      checked_.push_back(paths.size());
      for (const std::string& path : paths) {
        if (base::ReadFile(path).value_or("").find("bad") != std::string::npos)
          return base::Errorf("bad line in %s", fs::path(path).filename().string());
      }
      return {};
    };
    // Replaces the simpler test: this one also sees "clash", which is what lets FindCulprits name
    // the file after a refused reload.
    options.Test = [this]() -> base::Result<void> {
      ++tests_;
      for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string text = base::ReadFile(e.path().string()).value_or("");
        if (text.find("bad") != std::string::npos || text.find("clash") != std::string::npos)
          return base::Errorf("bad line in %s", e.path().filename().string());
      }
      return {};
    };
    options.Reload = [this]() -> base::Result<void> {
      ++reloads_;
      for (const auto& e : fs::directory_iterator(dir_)) {
        // Wrapping with %w keeps the sentinel recognisable to Is under the "svc: " prefix; Process
        // starts its search for culprits only for that error.
        if (base::ReadFile(e.path().string()).value_or("").find("clash") != std::string::npos)
          return base::Errorf("svc: %w", ErrReloadRefused);
      }
      return {};
    };
    return options;
  }
  // Checked gives how many files each check saw.
  const std::vector<size_t>& Checked() const { return checked_; }
  int Tests() const { return tests_; }
  int Reloads() const { return reloads_; }
  void FailReload() { fail_reload_ = true; }

 private:
  std::string dir_;
  // Atomic because the worker thread counts while the test's own thread reads.
  std::atomic<int> tests_ = 0;
  std::atomic<int> reloads_ = 0;
  std::atomic<bool> fail_reload_ = false;
  // It needs no lock: the worker appends before it fulfils the promise that the reading test has
  // waited on.
  std::vector<size_t> checked_;  // the batch's one worker checks
};

// The name is captured by copy because the string passed in is usually a temporary, gone before
// the batch calls the converters. The two wordings differ so that a message shows whether the test
// or the reload failed.
Change Write(const testutil::TempDir& dir, const std::string& name, std::string text) {
  return {
      .Path = dir.Join(name),
      .Text = std::move(text),
      .TestFailed = [name](const base::Error& err) { return base::Errorf("%s rolled back: %w", name, err); },
      .ReloadFailed = [name](const base::Error& err) { return base::Errorf("%s reload: %w", name, err); }};
}

// The marker keeps a file that is gone apart from one that is empty.
std::string Content(const testutil::TempDir& dir, const std::string& name) {
  return base::ReadFile(dir.Join(name)).value_or("<none>");
}

TEST(BatchTest, ChangesFromManyCallersShareOneTestAndOneReload) {
  testutil::TempDir dir;
  Server server(dir.path());
  constexpr int kCallers = 16;
  // Sized up front so that each thread assigns only its own element and the vector needs no lock.
  std::vector<base::Result<void>> results(kCallers, base::Result<void>{});
  {
    // A window long enough that every caller of this test gets in.
    Batch batch(server.Options(std::chrono::seconds(2)));
    // Declared after batch, so leaving the scope joins the callers while the batch still exists,
    // and the results are complete when read below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        results[static_cast<size_t>(i)] = batch.Commit(Write(dir, std::to_string(i) + ".conf", "site\n"));
      });
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(results[static_cast<size_t>(i)])
        << i << ": " << results[static_cast<size_t>(i)].error().Message();
    EXPECT_EQ(Content(dir, std::to_string(i) + ".conf"), "site\n");
  }
  EXPECT_EQ(server.Tests(), 1);
  EXPECT_EQ(server.Reloads(), 1);
}

TEST(BatchTest, OnlyTheFilesThatBreakTheTestFailAndArePutBack) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("b.conf"), "b old\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("gone.conf"), "gone\n"));
  Server server(dir.path());
  // A zero window still gives one batch here, since CommitAll queues its changes under a single
  // lock and their paths differ.
  Batch batch(server.Options(std::chrono::milliseconds(0)));
  std::vector<Change> changes;
  changes.push_back(Write(dir, "a.conf", "a new\n"));
  changes.push_back(Write(dir, "b.conf", "b bad\n"));  // had a good file before
  changes.push_back(Write(dir, "c.conf", "c new\n"));
  changes.push_back(Write(dir, "d.conf", "d bad\n"));  // new
  changes.push_back({.Path = dir.Join("gone.conf"), .Text = std::nullopt});
  // The whole test fails, the four written files are put back, and the directory then passes.
  // Added again in turn, a and c pass, b returns to its old text and d is removed. The removal
  // stays in force without a test of its own, and one reload serves a, c and gone.conf.
  const std::vector<base::Result<void>> got = batch.CommitAll(std::move(changes));
  ASSERT_EQ(got.size(), 5U);
  EXPECT_TRUE(got[0]);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().Message(), "b.conf rolled back: bad line in b.conf");
  EXPECT_TRUE(got[2]);
  ASSERT_FALSE(got[3]);
  EXPECT_EQ(got[3].error().Message(), "d.conf rolled back: bad line in d.conf");
  EXPECT_TRUE(got[4]);

  EXPECT_EQ(Content(dir, "a.conf"), "a new\n");
  EXPECT_EQ(Content(dir, "b.conf"), "b old\n");
  EXPECT_EQ(Content(dir, "c.conf"), "c new\n");
  EXPECT_EQ(Content(dir, "d.conf"), "<none>");
  EXPECT_EQ(Content(dir, "gone.conf"), "<none>");
  EXPECT_EQ(server.Reloads(), 1);
}

TEST(BatchTest, ASingleBadChangeIsTestedOnce) {
  testutil::TempDir dir;
  Server server(dir.path());
  Batch batch(server.Options(std::chrono::milliseconds(0)));
  // With one active change FindCulprits blames it at once, without testing the directory again
  // after putting it back, hence one test. Nothing stays active, so no reload follows.
  auto r = batch.Commit(Write(dir, "a.conf", "bad\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a.conf rolled back: bad line in a.conf");
  EXPECT_EQ(Content(dir, "a.conf"), "<none>");
  EXPECT_EQ(server.Tests(), 1);
  EXPECT_EQ(server.Reloads(), 0);
}

TEST(BatchTest, AConfigurationBrokenBeforeTheBatchFailsEveryChange) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("other.conf"), "bad\n"));
  Server server(dir.path());
  Batch batch(server.Options(std::chrono::milliseconds(0)));
  std::vector<Change> changes;
  changes.push_back(Write(dir, "a.conf", "a\n"));
  changes.push_back(Write(dir, "b.conf", "b\n"));
  // The test still fails once both files are put back, so neither can be shown to be good and both
  // get that second error, which names a file outside the batch.
  const auto got = batch.CommitAll(std::move(changes));
  for (const auto& r : got) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().ends_with("rolled back: bad line in other.conf")) << r.error().Message();
  }
  EXPECT_EQ(Content(dir, "a.conf"), "<none>");
  EXPECT_EQ(Content(dir, "b.conf"), "<none>");
  EXPECT_EQ(server.Reloads(), 0);
}

TEST(BatchTest, UnchangedFilesAreNotTestedAndTwoChangesOfAFileKeepTheirOrder) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("a.conf"), "same\n"));
  Server server(dir.path());
  Batch batch(server.Options(std::chrono::milliseconds(0)));
  EXPECT_TRUE(batch.Commit(Write(dir, "a.conf", "same\n")));
  EXPECT_EQ(server.Tests(), 0);
  EXPECT_EQ(server.Reloads(), 0);

  std::vector<Change> changes;
  changes.push_back(Write(dir, "a.conf", "first\n"));
  // TakeBatch leaves this change queued because its path is already taken. The next batch reads
  // "first" as the previous text, and that is what the rollback restores.
  changes.push_back(Write(dir, "a.conf", "second bad\n"));
  const auto got = batch.CommitAll(std::move(changes));
  EXPECT_TRUE(got[0]);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(Content(dir, "a.conf"), "first\n") << "the failed second change puts back the first";
}

TEST(BatchTest, AFailedReloadIsEveryChangesFailure) {
  testutil::TempDir dir;
  Server server(dir.path());
  server.FailReload();
  Batch batch(server.Options(std::chrono::milliseconds(0)));
  std::vector<Change> changes;
  changes.push_back(Write(dir, "a.conf", "a\n"));
  changes.push_back(Write(dir, "b.conf", "b\n"));
  // Both files pass the test, so the one reload's error reaches each change, worded by its own
  // ReloadFailed.
  const auto got = batch.CommitAll(std::move(changes));
  ASSERT_FALSE(got[0]);
  EXPECT_EQ(got[0].error().Message(), "a.conf reload: reload refused");
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().Message(), "b.conf reload: reload refused");
  EXPECT_EQ(server.Reloads(), 1);
}

TEST(BatchTest, CheckedChangesSkipTheWholeTestAndOnlyTheBadOnesArePutBack) {
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Files;  // written in one batch
    std::vector<size_t> Checked;                             // files per check
    std::vector<std::string> Failed;                         // the files whose change fails
  };
  // In "one bad" the joint check of three files fails and CheckEach then checks each alone, giving
  // 3, 1, 1, 1. In "a single bad" the first failure can only belong to the one written file, so no
  // second check is made.
  const std::vector<Case> cases = {
      {"good", {{"a.conf", "a\n"}, {"b.conf", "b\n"}, {"c.conf", "c\n"}}, {3}, {}},
      {"one bad", {{"a.conf", "a\n"}, {"b.conf", "b bad\n"}, {"c.conf", "c\n"}}, {3, 1, 1, 1}, {"b.conf"}},
      {"a single bad", {{"a.conf", "bad\n"}}, {1}, {"a.conf"}},
  };
  // Each case gets its own directory, server and batch, so the counts start from zero.
  for (const Case& c : cases) {
    testutil::TempDir dir;
    ASSERT_TRUE(base::WriteFileAtomic(dir.Join("gone.conf"), "gone\n"));
    Server server(dir.path());
    Batch batch(server.CheckedOptions());
    std::vector<Change> changes;
    for (const auto& [name, text] : c.Files) changes.push_back(Write(dir, name, text));
    changes.push_back({.Path = dir.Join("gone.conf"), .Text = std::nullopt});  // never checked
    const auto got = batch.CommitAll(std::move(changes));
    // Results follow the order of the changes, so the removal queued last is left for got.back().
    for (size_t i = 0; i < c.Files.size(); ++i) {
      const std::string& name = c.Files[i].first;
      if (std::ranges::find(c.Failed, name) != c.Failed.end()) {
        ASSERT_FALSE(got[i]) << c.Name << ": " << name;
        EXPECT_EQ(got[i].error().Message(), name + " rolled back: bad line in " + name) << c.Name;
        EXPECT_EQ(Content(dir, name), "<none>") << c.Name;
      } else {
        EXPECT_TRUE(got[i]) << c.Name << ": " << name;
        EXPECT_EQ(Content(dir, name), c.Files[i].second) << c.Name;
      }
    }
    EXPECT_TRUE(got.back()) << c.Name;
    EXPECT_EQ(server.Checked(), c.Checked) << c.Name;
    EXPECT_EQ(server.Tests(), 0) << c.Name << ": the check replaces the whole test";
    EXPECT_EQ(server.Reloads(), 1) << c.Name << ": one reload, for the removal at least";
  }
}

TEST(BatchTest, ARefusedReloadFindsTheClashWithTheWholeTestAndReloadsTheRest) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("b.conf"), "b old\n"));
  Server server(dir.path());
  Batch batch(server.CheckedOptions());
  std::vector<Change> changes;
  changes.push_back(Write(dir, "a.conf", "a\n"));
  changes.push_back(Write(dir, "b.conf", "b clash\n"));
  // The check passes both files and the first reload is refused. The whole test then fails, both
  // are put back, a passes when added again and b does not, so the second reload runs with a's new
  // text and b's old one.
  const auto got = batch.CommitAll(std::move(changes));
  EXPECT_TRUE(got[0]);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().Message(), "b.conf rolled back: bad line in b.conf");
  EXPECT_EQ(Content(dir, "a.conf"), "a\n");
  EXPECT_EQ(Content(dir, "b.conf"), "b old\n");
  EXPECT_EQ(server.Reloads(), 2) << "the refused reload and the one after the clash went";

  // A removal alone is neither checked nor tested.
  const int tests = server.Tests();
  // TestRemoval is true by default, yet Verify returns early when a Check is set and no file was
  // written, so only the reload count rises.
  EXPECT_TRUE(batch.Commit({.Path = dir.Join("a.conf"), .Text = std::nullopt}));
  EXPECT_EQ(server.Tests(), tests);
  // The one entry is the joint check of a and b from the batch before.
  EXPECT_EQ(server.Checked().size(), 1U);
  EXPECT_EQ(server.Reloads(), 3);
}

}  // namespace
}  // namespace vestrion::agent::conffile
