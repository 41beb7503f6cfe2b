/*
 * Answers commands from a rule list instead of starting programs. Run records the call, joins its
 * argv with blanks, takes the first usable rule that matches or else the default reply, and shapes
 * it into a result. One mutex guards the rules and the call log during these steps.
 */
#include "pkg/testutil/fake_runner.h"

#include "pkg/base/strings.h"

namespace vestrion::testutil {

void FakeRunner::On(std::string prefix, Reply reply) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(prefix), std::move(reply), false, false});
}

// Among queued replies that match the same call, the newest is used first.
void FakeRunner::Once(std::string prefix, Reply reply) {
  std::lock_guard lock(mu_);
  // One-shot replies take precedence over standing rules with the same prefix.
  rules_.push_front(Rule{std::move(prefix), std::move(reply), true, false});
}

base::Result<base::CommandResult> FakeRunner::Run(const base::Context& ctx, const base::Command& cmd) {
  // A finished context returns before the call is recorded.
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  calls_.push_back(cmd);
  const std::string line = base::Join(cmd.Argv, " ");
  const Reply* reply = &default_;
  for (Rule& r : rules_) {
    if (r.Once && r.Used) continue;
    // The prefix must end at a word boundary: "ls" matches "ls -l" but not "lsof". An empty prefix
    // matches every line.
    if (line.compare(0, r.Prefix.size(), r.Prefix) == 0 &&
        (line.size() == r.Prefix.size() || line[r.Prefix.size()] == ' ' || r.Prefix.empty())) {
      r.Used = true;
      reply = &r.Answer;
      break;
    }
  }
  if (reply->StartError) return reply->StartError;
  // Output is cut as the real runner cuts it, so a cap that loses data shows here too.
  auto cut = [](const std::string& s, size_t max) { return max == 0 ? s : s.substr(0, max); };
  base::CommandResult res;
  res.StdoutData = cut(reply->Out, cmd.MaxOutput);
  res.StderrData = cut(reply->Err, cmd.MaxOutput);
  res.Combined = cut(reply->Out + reply->Err, cmd.MaxOutput == 0 ? 0 : 2 * cmd.MaxOutput);
  res.ExitCode = reply->ExitCode;
  return res;
}

std::vector<base::Command> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::CallLines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(base::Join(c.Argv, " "));
  return out;
}

}  // namespace vestrion::testutil
