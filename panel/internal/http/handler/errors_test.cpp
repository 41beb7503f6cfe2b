/*
 * Checks which status, code and message an error ends up with when a handler returns it. Errors
 * are built in the shapes that the store and the agent client give, many with prefixes wrapped
 * around the cause, and are run through ProblemOf, whose result is compared whole with the
 * expected Problem. One test covers the table's rows, one the table's own form, and one the
 * functions by which a route overrides a row.
 */
#include "panel/internal/store/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "panel/internal/http/handler/handler.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/net.h"

namespace vestrion::handler {
namespace {

// What a store operation returns: its own prefix over the cause.
base::Error FromStore(const base::Error& cause) {
  // The %d makes the prefix "store: get thing 7", which shows up in the answers that keep the
  // error's own text and is absent where a row has a fixed message.
  return base::Wrap(cause, "store: get thing %d", 7);
}

TEST(ErrorTableTest, EachErrorAnswersItsRow) {
  // Carries no sentinel, only SQLite's text, so the generic uniqueness row is the one expected to
  // match.
  const base::Error unique = base::New("UNIQUE constraint failed: packages.name");
  // ToError makes an error from which As can get the rpc::Error back, even below the prefix added
  // in the case; that is how the "agent: error answer" row knows it.
  const base::Error remote = rpc::Error("handler_error", "set_object_cache: uid is required").ToError();
  const base::Error refused =
      rpc::MakeNetError("dial", "/run/vestrion/agent.sock", base::SysError(ECONNREFUSED));
  // %w keeps ErrAllocationExceeded findable while the numbers are added behind it. Its row has an
  // empty message, so this text reaches the client in full.
  const base::Error full = base::Errorf("%w: disk pool %d exceeded", store::ErrAllocationExceeded, 4096);
  struct Case {
    std::string Name;
    base::Error Err;
    Problem Want;
  };
  // The last two cases match no row and show the fallback, 500 "internal" with the error's text; a
  // cancelled request has no row of its own.
  const std::vector<Case> cases = {
      {"not found", FromStore(store::ErrNotFound), {404, "not_found", "not found"}},
      {"username taken",
       FromStore(store::ErrUsernameExists),
       {409, "username_exists", "username already taken"}},
      {"pool full keeps its text",
       FromStore(full),
       {409, "allocation_exceeded",
        "store: get thing 7: store: reseller allocation exceeded: disk pool 4096 exceeded"}},
      {"domain taken", FromStore(store::ErrDomainExists), {409, "domain_exists", "domain already exists"}},
      {"mail domain taken",
       FromStore(store::ErrMailDomainExists),
       {409, "exists", "mail domain already exists"}},
      {"mailbox taken", FromStore(store::ErrMailboxExists), {409, "exists", "mailbox already exists"}},
      {"other unique violation", FromStore(unique), {409, "exists", "already exists"}},
      {"agent answered an error",
       base::Wrap(remote, "rpc: call %s", "SetObjectCache"),
       {502, "agent_failed", "rpc: call SetObjectCache: handler_error: set_object_cache: uid is required"}},
      {"agent socket refused", refused, {502, "agent_unreachable", refused.Message()}},
      {"agent connection lost",
       base::Wrap(base::ErrEOF, "rpc: read answer"),
       {502, "agent_unreachable", "rpc: read answer: EOF"}},
      {"agent client closed", rpc::ErrClientClosed, {502, "agent_unreachable", "rpc: client closed"}},
      {"unmapped",
       FromStore(base::New("disk I/O error")),
       {500, "internal", "store: get thing 7: disk I/O error"}},
      {"cancelled request", base::ErrCanceled, {500, "internal", "context canceled"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProblemOf(c.Err), c.Want) << c.Name;
}

TEST(ErrorTableTest, RowsAreNamedOnceAndAnswerClientOrAgentFaults) {
  std::set<std::string_view> names;
  for (const ErrorRule& rule : ErrorTable()) {
    // insert reports false in second for a name already in the set, which catches two rows of one
    // name.
    EXPECT_TRUE(names.insert(rule.Name).second) << rule.Name;
    EXPECT_NE(rule.Matches, nullptr) << rule.Name;
    EXPECT_NE(rule.Status, 500) << rule.Name << ": an unmapped error already answers 500";
    EXPECT_FALSE(rule.Code.empty()) << rule.Name;
  }
}

TEST(ErrorTableTest, HandlersSayWhatTheirRouteAnswers) {
  const base::Error missing = FromStore(store::ErrNotFound);
  const base::Error unique =
      base::Wrap(base::New("UNIQUE constraint failed: packages.name"), "store: create");
  const base::Error other = base::New("disk I/O error");
  const base::Error taken = APIError(409, "package_exists", "a package with this name already exists");
  struct Case {
    std::string Name;
    base::Error Err;
    Problem Want;
  };
  // In "relabel wins over the table" the error still wraps ErrNotFound, which has a 404 row; the
  // expected 500 holds because ProblemOf looks for an API error first.
  const std::vector<Case> cases = {
      {"not found with the route's text",
       NotFoundAs(missing, "package not found"),
       {404, "not_found", "package not found"}},
      {"NotFoundAs passes other errors",
       NotFoundAs(other, "package not found"),
       {500, "internal", "disk I/O error"}},
      {"sentinel with another answer",
       When(missing, store::ErrNotFound, APIError(400, "bad_package", "package not found")),
       {400, "bad_package", "package not found"}},
      {"matcher with another answer",
       When(unique, store::IsUniqueViolation, taken),
       {409, "package_exists", "a package with this name already exists"}},
      {"When passes what does not match",
       When(other, store::IsUniqueViolation, taken),
       {500, "internal", "disk I/O error"}},
      {"relabelled keeps its text",
       Relabel(FromStore(other), 502, "agent_unreachable"),
       {502, "agent_unreachable", "store: get thing 7: disk I/O error"}},
      {"relabel wins over the table",
       Relabel(missing, 500, "agent_error"),
       {500, "agent_error", "store: get thing 7: store: not found"}},
      {"an API error under a prefix",
       base::Wrap(APIError(400, "bad_request", "name is required"), "create"),
       {400, "bad_request", "name is required"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProblemOf(c.Err), c.Want) << c.Name;

  // The cause stays reachable behind the answer.
  EXPECT_TRUE(NotFoundAs(missing, "package not found").Is(store::ErrNotFound));
  const base::Error relabelled = When(unique, store::IsUniqueViolation, taken);
  // One cause, equal to the error passed in: When hangs the whole original below the new answer,
  // not just its innermost link.
  ASSERT_EQ(relabelled.Causes().size(), 1U);
  EXPECT_EQ(relabelled.Causes()[0], unique);
}

}  // namespace
}  // namespace vestrion::handler
