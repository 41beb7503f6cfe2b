#include "agent/groups/files/closer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

namespace vestrion::agent::files {
namespace {

// Pipes whose write ends go to the closer: a read end sees the end of its pipe once the
// closer has closed the write end, and not before.
struct Pipes {
  explicit Pipes(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::array<int, 2> fds{};
      EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK), 0);
      read_ends.emplace_back(fds[0]);
      write_ends.emplace_back(fds[1]);
    }
  }
  // Closed counts the pipes whose write end is closed.
  size_t Closed() const {
    size_t n = 0;
    for (const auto& r : read_ends) {
      char c = 0;
      if (::read(r.get(), &c, 1) == 0) ++n;
    }
    return n;
  }
  std::vector<base::UniqueFd> read_ends;
  std::vector<base::UniqueFd> write_ends;
};

TEST(CloserTest, ClosesEveryDescriptorHandedOver) {
  // More than wait at once: the ones beyond are closed by the caller.
  for (const size_t n : {size_t{1}, Closer::kMaxPending, Closer::kMaxPending * 3}) {
    Pipes pipes(n);
    Closer closer;
    for (auto& w : pipes.write_ends) closer.Close(std::move(w));
    closer.Close(base::UniqueFd());  // nothing to close
    closer.Drain();
    EXPECT_EQ(pipes.Closed(), n) << n << " handed over";
  }
}

TEST(CloserTest, ClosesWhatWaitsWhenItEnds) {
  Pipes pipes(Closer::kMaxPending);
  auto closer = std::make_unique<Closer>();
  for (auto& w : pipes.write_ends) closer->Close(std::move(w));
  closer.reset();
  EXPECT_EQ(pipes.Closed(), Closer::kMaxPending);
}

}  // namespace
}  // namespace vestrion::agent::files
