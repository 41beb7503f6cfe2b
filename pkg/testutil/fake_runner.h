// FakeRunner: a scripted Runner for tests. Each expected command line gets an answer;
// every call is recorded so tests can check the exact argument lists and their order.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/runner.h"

namespace vestrion::testutil {

class FakeRunner final : public base::Runner {
 public:
  struct Reply {
    std::string Out;
    std::string Err;
    int ExitCode = 0;
    base::Error StartError;  // set: Run fails as if the program could not start
  };

  // On answers every call whose argv starts with prefix (joined by blanks), first match
  // wins; a reply queued with Once is used a single time before later rules.
  void On(std::string prefix, Reply reply);
  void Once(std::string prefix, Reply reply);
  // Default answers calls that match nothing (exit 0, no output unless set).
  void Default(Reply reply) { default_ = std::move(reply); }

  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override;

  std::vector<base::Command> Calls() const;
  // CallLines gives each call's argv joined by blanks.
  std::vector<std::string> CallLines() const;

 private:
  struct Rule {
    std::string Prefix;
    Reply Answer;
    bool Once = false;
    bool Used = false;
  };
  mutable std::mutex mu_;
  std::deque<Rule> rules_;
  Reply default_;
  std::vector<base::Command> calls_;
};

}  // namespace vestrion::testutil
