// Batch: changes of one service's configuration files that arrive together pay one test and
// one reload. A change waits at most Window for others; the batch's files are written, the
// whole configuration is tested once and the service reloaded once. When the test fails, the
// files that break it are found by adding the changes back one at a time: only those are put
// back and only their changes fail, each caller getting its own result.
//
// A service that can check changed files on their own (Check) skips the whole test: its
// reload is the one full read of the configuration. When that reload is refused (the service
// kept its running configuration, ErrReloadRefused), the batch falls back to the whole test
// to put back what broke it, and reloads again.
//
//   conffile::Batch batch({.Service = "nginx", .Test = test, .Reload = reload});
//   auto r = batch.Commit({.Path = path, .Text = text, .TestFailed = wrap_test_error});
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace vestrion::agent::conffile {

// Change is one file of a batch.
struct Change {
  std::string Path;
  std::optional<std::string> Text;  // nullopt: remove the file
  // Tested removals are followed by a test; an untested removal is only reloaded. Written
  // files are always tested. A service with a Check checks no removal: what is left was
  // read by its last reload.
  bool TestRemoval = true;
  // TestFailed and ReloadFailed turn the service's error into this change's; empty: as is.
  std::function<base::Error(const base::Error&)> TestFailed;
  std::function<base::Error(const base::Error&)> ReloadFailed;
};

// ErrReloadRefused marks a reload that the service refused while it went on serving its
// running configuration.
inline const base::Error ErrReloadRefused = base::Sentinel("reload refused, running configuration kept");
// ErrNoCheck marks a Check that could not be made; the whole configuration is tested instead.
inline const base::Error ErrNoCheck = base::Sentinel("changed files cannot be checked on their own");

struct BatchOptions {
  std::string Service;  // begins the batch's own failures ("nginx: write <path>: ...")
  std::function<base::Result<void>()> Test;
  // Check checks the written files (paths) on their own, at a cost that does not grow with the
  // rest of the configuration; removals are not checked. Empty: Test.
  std::function<base::Result<void>(const std::vector<std::string>& paths)> Check;
  std::function<base::Result<void>()> Reload;
  std::chrono::milliseconds Window{50};  // how long the first change waits for others
};

class Batch {
 public:
  explicit Batch(BatchOptions options);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Commit queues the change and waits for its result. A written file that already holds
  // Text is neither tested nor reloaded; a removal of a missing file is, as any removal.
  base::Result<void> Commit(Change change);
  // CommitAll queues the changes together and gives their results in order.
  std::vector<base::Result<void>> CommitAll(std::vector<Change> changes);

 private:
  struct Entry;
  void Run(const std::stop_token& stop);
  std::vector<std::shared_ptr<Entry>> TakeBatch();
  void Process(std::vector<std::shared_ptr<Entry>>& batch) const;
  // Verify runs Check or Test on the written changes; active keeps those that passed.
  void Verify(std::vector<Entry*>& active) const;
  // CheckEach checks the written changes of active one by one after Check failed on all.
  void CheckEach(std::vector<Entry*>& active, const base::Error& failure) const;
  void FindCulprits(std::vector<Entry*>& active, const base::Error& failure) const;

  const BatchOptions options_;
  std::mutex mu_;
  std::condition_variable_any arrived_;
  std::vector<std::shared_ptr<Entry>> queue_;
  std::jthread worker_;  // last: it uses the members above
};

}  // namespace vestrion::agent::conffile
