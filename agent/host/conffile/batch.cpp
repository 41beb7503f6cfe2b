#include "agent/host/conffile/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "agent/host/conffile/conffile.h"
#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"

namespace vestrion::agent::conffile {

struct Batch::Entry {
  Change Request;
  std::chrono::steady_clock::time_point Arrived;
  std::optional<std::string> Previous;  // the file before the change; nullopt: there was none
  std::optional<base::Result<void>> Outcome;
  std::promise<base::Result<void>> Done;
};

namespace {

base::Error Converted(const std::function<base::Error(const base::Error&)>& convert, const base::Error& err) {
  return convert ? convert(err) : err;
}

}  // namespace

Batch::Batch(BatchOptions options)
    : options_(std::move(options)), worker_([this](const std::stop_token& stop) { Run(stop); }) {}

Batch::~Batch() = default;

base::Result<void> Batch::Commit(Change change) {
  std::vector<Change> one;
  one.push_back(std::move(change));
  return std::move(CommitAll(std::move(one)).front());
}

std::vector<base::Result<void>> Batch::CommitAll(std::vector<Change> changes) {
  std::vector<std::future<base::Result<void>>> waits;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (Change& change : changes) {
      auto entry = std::make_shared<Entry>();
      entry->Request = std::move(change);
      entry->Arrived = now;
      waits.push_back(entry->Done.get_future());
      queue_.push_back(std::move(entry));
    }
  }
  arrived_.notify_one();
  std::vector<base::Result<void>> out;
  out.reserve(waits.size());
  for (auto& w : waits) out.push_back(w.get());
  return out;
}

void Batch::Run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (true) {
    arrived_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and no caller waits
    const auto until = queue_.front()->Arrived + options_.Window;
    lock.unlock();
    std::this_thread::sleep_until(until);
    lock.lock();
    std::vector<std::shared_ptr<Entry>> batch = TakeBatch();
    lock.unlock();
    Process(batch);
    for (auto& entry : batch) {
      entry->Done.set_value(entry->Outcome ? std::move(*entry->Outcome)
                                           : base::Errorf("%s: change not processed", options_.Service));
    }
    lock.lock();
  }
}

// TakeBatch takes the queued changes, one per file: a second change of a file waits for the
// next batch, so that putting one back never undoes the other.
std::vector<std::shared_ptr<Batch::Entry>> Batch::TakeBatch() {
  std::vector<std::shared_ptr<Entry>> batch;
  std::vector<std::shared_ptr<Entry>> later;
  std::unordered_set<std::string> paths;
  for (auto& entry : queue_) {
    (paths.insert(entry->Request.Path).second ? batch : later).push_back(std::move(entry));
  }
  queue_ = std::move(later);
  return batch;
}

namespace {

// Write makes the change on disk, remembering the file before it; false: nothing changed.
base::Result<bool> Write(std::string_view service, const Change& change,
                         std::optional<std::string>& previous) {
  if (auto old = base::ReadFile(change.Path)) previous = std::move(*old);
  if (change.Text) {
    auto changed = WriteIfChanged(change.Path, *change.Text);
    if (!changed) return base::Errorf("%s: write %s: %w", service, change.Path, changed.error());
    return *changed;
  }
  if (std::remove(change.Path.c_str()) != 0 && errno != ENOENT)
    return base::Errorf("%s: remove %s: %w", service, change.Path, base::SysError(errno));
  return true;
}

// PutBack restores the file as it was before a write; a removal cannot be put back.
void PutBack(const Change& change, const std::optional<std::string>& previous) {
  if (!change.Text) return;
  // Best effort: the test's failure is what the caller must see.
  if (previous) {
    (void)WriteIfChanged(change.Path, *previous);
  } else {
    (void)RemoveIfExists(change.Path);
  }
}

}  // namespace

void Batch::Process(std::vector<std::shared_ptr<Entry>>& batch) const {
  std::vector<Entry*> active;
  for (auto& entry : batch) {
    auto changed = Write(options_.Service, entry->Request, entry->Previous);
    if (!changed) {
      entry->Outcome = changed.error();
    } else if (!*changed) {
      entry->Outcome = base::Result<void>{};
    } else {
      active.push_back(entry.get());
    }
  }
  if (active.empty()) return;
  Verify(active);
  if (active.empty()) return;
  base::Result<void> reloaded = options_.Reload ? options_.Reload() : base::Result<void>{};
  if (!reloaded && reloaded.error().Is(ErrReloadRefused) && options_.Check && options_.Test) {
    // Only the whole configuration showed what the check of the changed files could not: the
    // culprits are found with the whole test, put back, and the rest reloaded.
    if (auto whole = options_.Test(); !whole) {
      FindCulprits(active, whole.error());
      if (active.empty()) return;
      reloaded = options_.Reload();
    }
  }
  for (Entry* e : active) {
    e->Outcome = reloaded ? base::Result<void>{}
                          : base::Result<void>(Converted(e->Request.ReloadFailed, reloaded.error()));
  }
}

void Batch::Verify(std::vector<Entry*>& active) const {
  std::vector<std::string> written;
  for (const Entry* e : active) {
    if (e->Request.Text) written.push_back(e->Request.Path);
  }
  if (options_.Check) {
    if (written.empty()) return;
    auto checked = options_.Check(written);
    if (checked) return;
    if (!checked.error().Is(ErrNoCheck)) {
      CheckEach(active, checked.error());
      return;
    }
  }
  const bool tested =
      std::ranges::any_of(active, [](const Entry* e) { return e->Request.Text || e->Request.TestRemoval; });
  if (!tested || !options_.Test) return;
  if (auto result = options_.Test(); !result) FindCulprits(active, result.error());
}

void Batch::CheckEach(std::vector<Entry*>& active, const base::Error& failure) const {
  const auto fail = [](Entry* e, const base::Error& err) {
    PutBack(e->Request, e->Previous);
    e->Outcome = Converted(e->Request.TestFailed, err);
  };
  const auto written = [](const Entry* e) { return e->Request.Text.has_value(); };
  if (std::ranges::count_if(active, written) == 1) {
    for (Entry* e : active) {
      if (written(e)) fail(e, failure);
    }
    std::erase_if(active, [](const Entry* e) { return e->Outcome.has_value(); });
    return;
  }
  size_t failed = 0;
  for (Entry* e : active) {
    if (!written(e)) continue;
    auto alone = options_.Check({e->Request.Path});
    if (alone || alone.error().Is(ErrNoCheck)) continue;
    fail(e, alone.error());
    ++failed;
  }
  std::erase_if(active, [](const Entry* e) { return e->Outcome.has_value(); });
  // Each passes alone but not together (two files declare the same name): the whole test
  // tells which to keep.
  if (failed == 0 && options_.Test) {
    if (auto whole = options_.Test(); !whole) FindCulprits(active, whole.error());
  }
}

// FindCulprits handles a failed test of the whole batch: every written file is put back, and
// they are added again one at a time, each tested, so only the changes that break the test
// fail. active keeps the changes that stay, to be reloaded.
void Batch::FindCulprits(std::vector<Entry*>& active, const base::Error& failure) const {
  const auto fail = [](Entry* e, const base::Error& err) {
    PutBack(e->Request, e->Previous);
    e->Outcome = Converted(e->Request.TestFailed, err);
  };
  if (active.size() == 1) {
    fail(active.front(), failure);
    active.clear();
    return;
  }
  for (Entry* e : active) PutBack(e->Request, e->Previous);
  if (auto before = options_.Test(); !before) {
    // The configuration fails without any of the written files: none can be told to be fine.
    for (Entry* e : active) fail(e, before.error());
    active.clear();
    return;
  }
  std::vector<Entry*> kept;
  for (Entry* e : active) {
    if (!e->Request.Text) {
      kept.push_back(e);
      continue;
    }
    if (auto written = WriteIfChanged(e->Request.Path, *e->Request.Text); !written) {
      e->Outcome = base::Errorf("%s: write %s: %w", options_.Service, e->Request.Path, written.error());
      PutBack(e->Request, e->Previous);
      continue;
    }
    if (auto result = options_.Test(); !result) {
      fail(e, result.error());
      continue;
    }
    kept.push_back(e);
  }
  active = std::move(kept);
}

}  // namespace vestrion::agent::conffile
