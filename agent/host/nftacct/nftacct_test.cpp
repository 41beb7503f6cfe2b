/*
 * Checks a manager that runs nft to give each uid a named counter and one rule in the chain "out"
 * that feeds it, and that later reads or removes them. Most tests script replies on a FakeRunner
 * by the start of a command line, drive the manager, then compare the exact sequence of commands
 * and the standard input of batches. A command without a scripted reply counts as a success with
 * no output. The parsers of nft's JSON and echo output are tested directly on text. The last two
 * tests run real nft as root inside a new network namespace.
 */
#include "agent/host/nftacct/nftacct.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"

namespace vestrion::agent::nftacct {
namespace {

using testutil::FakeRunner;

// The -a flag makes nft print rule handles, which the manager needs because a rule can be deleted
// only by handle. These strings must match the manager's commands to the letter, since they serve
// both as script keys and as expected calls.
constexpr const char* kList = "nft -a -j list chain inet vestrion-acct out";
constexpr const char* kCreate = "nft create counter inet vestrion-acct uid-20001";
constexpr const char* kAddRule =
    "nft -e -a add rule inet vestrion-acct out meta skuid 20001 counter name uid-20001";
// This reply to "create counter" is how the manager learns that the counter was there before. It
// then lists the chain to see whether the rule exists too, instead of adding a second one.
const FakeRunner::Reply kExists{.Err = "Error: Could not process rule: File exists\n", .ExitCode = 1};

// What nft --echo --handle prints for an added rule.
FakeRunner::Reply Echo(uint32_t uid, uint64_t handle) {
  // Echo(20001, 42) gives a rule line ending in "# handle 42". The generation line that follows
  // also starts with "#" but holds no handle, so a parser has to look for the word and not just
  // for the mark.
  return {.Out = base::Format(
              "add rule inet vestrion-acct out meta skuid %d counter name \"uid-%d\" # handle %d\n"
              "# new generation 7 by process 42 (nft)\n",
              uid, uid, handle)};
}

// The batch that deletes the known rules and the counter in one transaction.
std::string Batch(const std::vector<uint64_t>& handles, uint32_t uid) {
  // Rules come before the counter because the kernel refuses to delete a counter that a rule still
  // names. Batch({3, 9}, 20001) gives three lines: handle 3, handle 9, then uid-20001. Tests
  // compare the text as a whole, so the order of the handles counts.
  std::string out;
  for (const uint64_t h : handles) out += base::Format("delete rule inet vestrion-acct out handle %d\n", h);
  return out + base::Format("delete counter inet vestrion-acct uid-%d\n", uid);
}

// Stdins gives the standard input of every call, empty for calls without one.
std::vector<std::string> Stdins(const FakeRunner& r) {
  // The result has one entry per call, in call order, so index i here belongs to entry i of
  // CallLines().
  std::vector<std::string> out;
  for (const auto& c : r.Calls()) out.push_back(c.StdinData.value_or(""));
  return out;
}

std::string Listing(const std::vector<std::string>& rules) {
  // The metainfo and chain objects stand before the rules, so each parser fed with this must step
  // over entries of other kinds. Every rule brings its own leading comma, which keeps Listing({})
  // valid JSON with no rules in it.
  std::string out =
      R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"chain": {"family": "inet", "name": "out", "handle": 1}})";
  for (const auto& r : rules) out += ", " + r;
  return out + "]}";
}

// The two forms in which nft lists a rule's named counter.
std::string RuleText(uint64_t handle, std::string_view counter) {
  // The skuid on the right stays 20001 whatever counter is passed. A test that mixes accounts
  // therefore passes only if rules are matched by the counter's name and not by the uid they
  // compare.
  return R"({"rule": {"family": "inet", "chain": "out", "handle": )" + std::to_string(handle) +
         R"(, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "skuid"}}, "right": 20001}}, {"counter": ")" +
         std::string(counter) + R"("}]}})";
}
std::string RuleObject(uint64_t handle, std::string_view counter) {
  // Here the counter is an object with a name, and the rule has no match expression, family or
  // chain. The manager must get by with the handle and the counter's name alone.
  return R"({"rule": {"handle": )" + std::to_string(handle) + R"(, "expr": [{"counter": {"name": ")" +
         std::string(counter) + R"(", "packets": 0}}]}})";
}

Manager With(FakeRunner& r) {
  // The fixed predicate stands in for the check that nft is installed, so these tests run on hosts
  // without it. Each call makes a new manager that knows no handles; tests about what a manager
  // remembers keep one in a local variable instead.
  return Manager(r, [] { return true; });
}

// A host without nft is not an error: adding and removing succeed as no-ops, and a read reports a
// counter that was not found, with 0 bytes.
TEST(NftAcctTest, WithoutNftNothingRuns) {
  FakeRunner runner;
  Manager m(runner, [] { return false; });
  EXPECT_TRUE(m.AddCounter(base::Context(), 20001));
  EXPECT_TRUE(m.RemoveCounter(base::Context(), 20001));
  auto v = m.ReadCounter(base::Context(), 20001);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Found);
  EXPECT_EQ(v->Bytes, 0U);
  EXPECT_TRUE(runner.Calls().empty());
}

TEST(NftAcctTest, AddCounterAddsOneRule) {
  FakeRunner runner;
  runner.On(kList, {.Out = Listing({})});
  ASSERT_TRUE(With(runner).AddCounter(base::Context(), 20001));
  // The create command has no scripted reply and so succeeds, which proves the counter is new.
  // That is why the expected calls go straight to adding the rule, although a listing is scripted.
  const std::vector<std::string> want = {kCreate, kAddRule};
  EXPECT_EQ(runner.CallLines(), want) << "a counter just made has no rule: nothing listed";
  for (const auto& call : runner.Calls()) EXPECT_EQ(call.MaxOutput, 0U) << base::Join(call.Argv, " ");
}

// The chain grows by a rule per account; a host with thousands of accounts lists far more
// than 64 KiB, and the rule of the last account must still be found, kept single and removed.
TEST(NftAcctTest, ChainListingPast64KiB) {
  constexpr uint32_t kAccounts = 2000;
  std::vector<std::string> rules;
  // Account i gets uid 20000 + i and handle 10 + i, so the last of the 2000 is uid 21999 with
  // handle 2009, at the very end of the listing.
  for (uint32_t i = 0; i < kAccounts; ++i) rules.push_back(RuleText(10 + i, CounterName(20000 + i)));
  const uint32_t last = 20000 + kAccounts - 1;
  const std::string last_rule =
      "nft delete rule inet vestrion-acct out handle " + std::to_string(10 + kAccounts - 1);
  const std::string listing = Listing(rules);
  // Guards the test itself: 4 << 16 is 256 KiB, so a listing cut at 64 KiB would lose the last
  // rule and the checks below would fail.
  ASSERT_GT(listing.size(), size_t{4} << 16);

  FakeRunner add;
  add.On(kList, {.Out = listing});
  add.On("nft create counter", kExists);
  ASSERT_TRUE(With(add).AddCounter(base::Context(), last));
  const std::vector<std::string> want_add = {"nft create counter inet vestrion-acct " + CounterName(last),
                                             kList};
  EXPECT_EQ(add.CallLines(), want_add) << "the rule is there: none added";

  // A manager that did not add the rule (the agent was restarted) lists the chain once.
  FakeRunner remove;
  remove.On(kList, {.Out = listing});
  auto r = With(remove).RemoveCounter(base::Context(), last);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(remove.CallLines(), (std::vector<std::string>{kList, "nft -f -"}));
  // Call 0 is the listing and call 1 the batch. The handle 2009 can only have come from the end of
  // the listing, since this manager added nothing.
  EXPECT_EQ(Stdins(remove)[1], Batch({10 + kAccounts - 1}, last));
  (void)last_rule;
}

TEST(NftAcctTest, AddCounterAgainKeepsExactlyOneRule) {
  struct Case {
    std::string Name;
    std::vector<std::string> Rules;
    std::vector<std::string> WantCalls;
  };
  // Each case starts from a counter that exists, so a listing always follows the create. With
  // handles 3, 4 and 7, the first rule of uid-20001 is kept and 7 is deleted, while 4 belongs to
  // uid-20002 and must stay. Where no rule names the counter, the missing one is added.
  const std::vector<Case> cases = {
      {"text form", {RuleText(3, "uid-20001")}, {kCreate, kList}},
      {"object form", {RuleObject(3, "uid-20001")}, {kCreate, kList}},
      {"duplicates from before",
       {RuleText(3, "uid-20001"), RuleText(4, "uid-20002"), RuleText(7, "uid-20001")},
       {kCreate, kList, "nft delete rule inet vestrion-acct out handle 7"}},
      {"counter without its rule", {RuleText(4, "uid-20002")}, {kCreate, kList, kAddRule}},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.On(kCreate, kExists);
    runner.On(kList, {.Out = Listing(c.Rules)});
    ASSERT_TRUE(With(runner).AddCounter(base::Context(), 20001)) << c.Name;
    EXPECT_EQ(runner.CallLines(), c.WantCalls) << c.Name;
  }
}

TEST(NftAcctTest, AddCounterFailures) {
  FakeRunner runner;
  // Failing with anything other than "File exists" must stop the add and reach the caller. The
  // message carries the exit status and nft's stderr unchanged, which is why a newline stands
  // before the closing bracket.
  runner.Once("nft create counter", {.Err = "Error: No such file or directory\n", .ExitCode = 1});
  auto r = With(runner).AddCounter(base::Context(), 20001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "nftacct: add counter uid-20001: exit status 1 (Error: No such file or directory\n)");

  runner.On(kList, {.Out = Listing({})});
  // The scripted create failure above was used up by the first call, so this time the counter is
  // made and the failure comes from adding the rule. The message names that step.
  runner.Once("nft -e -a add rule", {.Err = "Error: denied\n", .ExitCode = 1});
  r = With(runner).AddCounter(base::Context(), 20001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nftacct: add rule for uid-20001: exit status 1 (Error: denied\n)");
}

TEST(NftAcctTest, RemoveCounterDeletesEveryRuleThenTheCounter) {
  FakeRunner runner;
  // The counter uid-200011 begins with uid-20001, so a prefix or substring match would wrongly
  // take handle 5 along. The batch expected below holds just 3 and 9, found in the text form and
  // the object form.
  runner.On(
      kList,
      {.Out = Listing({RuleText(3, "uid-20001"), RuleObject(5, "uid-200011"), RuleObject(9, "uid-20001")})});
  ASSERT_TRUE(With(runner).RemoveCounter(base::Context(), 20001));
  EXPECT_EQ(runner.CallLines(), (std::vector<std::string>{kList, "nft -f -"}));
  EXPECT_EQ(Stdins(runner)[1], Batch({3, 9}, 20001));
}

// Accounts made and removed by one manager touch only their own counter and rule: the chain,
// which grows with every account, is never listed.
TEST(NftAcctTest, CreateAndDeleteTouchOnlyTheirOwnCounter) {
  FakeRunner runner;
  for (uint32_t uid = 20001; uid <= 20003; ++uid) {
    // The key stops after the uid, as the start of the command is enough to match. The handles are
    // 100 for 20001, 101 for 20002 and 102 for 20003.
    runner.On(base::Format("nft -e -a add rule inet vestrion-acct out meta skuid %d", uid),
              Echo(uid, 100 + uid - 20001));
  }
  Manager m = With(runner);
  for (uint32_t uid = 20001; uid <= 20003; ++uid) ASSERT_TRUE(m.AddCounter(base::Context(), uid));
  // Removal runs in another order than creation, so a manager that mixed up the handles of its
  // accounts would send the wrong batch.
  ASSERT_TRUE(m.RemoveCounter(base::Context(), 20002));
  ASSERT_TRUE(m.RemoveCounter(base::Context(), 20001));
  const std::vector<std::string> want = {
      "nft create counter inet vestrion-acct uid-20001",
      "nft -e -a add rule inet vestrion-acct out meta skuid 20001 counter name uid-20001",
      "nft create counter inet vestrion-acct uid-20002",
      "nft -e -a add rule inet vestrion-acct out meta skuid 20002 counter name uid-20002",
      "nft create counter inet vestrion-acct uid-20003",
      "nft -e -a add rule inet vestrion-acct out meta skuid 20003 counter name uid-20003",
      "nft -f -",
      "nft -f -",
  };
  EXPECT_EQ(runner.CallLines(), want);
  const auto stdins = Stdins(runner);
  // Three adds of two calls each fill entries 0 to 5, so the two removals are entries 6 and 7.
  EXPECT_EQ(stdins[6], Batch({101}, 20002));
  EXPECT_EQ(stdins[7], Batch({100}, 20001));
}

// What the manager knows can be wrong (a rule deleted or added by another hand, the table
// loaded again): the kernel refuses the whole transaction, and the listing decides.
TEST(NftAcctTest, RemoveFallsBackToTheListingWhenKnownRulesAreWrong) {
  // The two refusals have different meanings: "No such file" says something named in the command
  // is already gone, while "busy" says a rule still refers to the counter.
  const FakeRunner::Reply gone{.Err = "Error: Could not process rule: No such file or directory\n",
                               .ExitCode = 1};
  const FakeRunner::Reply busy{.Err = "Error: Could not process rule: Device or resource busy\n",
                               .ExitCode = 1};
  const std::string del_counter = "nft delete counter inet vestrion-acct uid-20001";
  {
    // The transaction names handle 42, which is gone: nothing of it is applied.
    FakeRunner runner;
    // The manager learns handle 42 from the echo and tries it in a batch. When that is refused it
    // lists the chain, finds handle 50 instead, and deletes that rule and then the counter with
    // separate commands.
    runner.On(kAddRule, Echo(20001, 42));
    runner.On("nft -f -", gone);
    runner.On(kList, {.Out = Listing({RuleText(50, "uid-20001")})});
    Manager m = With(runner);
    ASSERT_TRUE(m.AddCounter(base::Context(), 20001));
    auto r = m.RemoveCounter(base::Context(), 20001);
    ASSERT_TRUE(r) << r.error().Message();
    const std::vector<std::string> want = {
        kCreate,    kAddRule, "nft -f -", kList, "nft delete rule inet vestrion-acct out handle 50",
        del_counter};
    EXPECT_EQ(runner.CallLines(), want);
  }
  {
    // A rule added by another hand after the listing: the counter is refused while it names it.
    FakeRunner runner;
    runner.Once(kList, {.Out = Listing({})});
    runner.On(kList, {.Out = Listing({RuleText(51, "uid-20001")})});
    runner.Once(del_counter, busy);
    Manager m = With(runner);
    // Removing another account first makes the manager list the empty chain and remember it. The
    // removal of 20001 then goes straight to the counter without listing, is refused once as busy,
    // and only then lists again and finds rule 51.
    ASSERT_TRUE(m.RemoveCounter(base::Context(), 20009));
    auto r = m.RemoveCounter(base::Context(), 20001);
    ASSERT_TRUE(r) << r.error().Message();
    const std::vector<std::string> want = {
        kList, "nft delete counter inet vestrion-acct uid-20009",  del_counter,
        kList, "nft delete rule inet vestrion-acct out handle 51", del_counter};
    EXPECT_EQ(runner.CallLines(), want);
  }
  {
    // nft printed no handle: the rule is found by the listing.
    FakeRunner runner;
    // Adding still succeeds when the echo holds no handle. The manager just must not take the rule
    // as known, or the removal would leave it out of the batch and the counter could not go.
    runner.On(kAddRule, {.Out = ""});
    runner.On(kList, {.Out = Listing({RuleText(52, "uid-20001")})});
    Manager m = With(runner);
    ASSERT_TRUE(m.AddCounter(base::Context(), 20001));
    auto r = m.RemoveCounter(base::Context(), 20001);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(runner.CallLines(), (std::vector<std::string>{kCreate, kAddRule, kList, "nft -f -"}));
    EXPECT_EQ(Stdins(runner)[3], Batch({52}, 20001));
  }
}

// Removal repeats without failing, and a manager that did not make the rules lists the chain
// once for all the removals that follow.
TEST(NftAcctTest, RemoveIsRepeatableAndListsOncePerManager) {
  FakeRunner runner;
  runner.On(kList, {.Out = Listing({RuleText(3, "uid-20001"), RuleText(4, "uid-20002")})});
  // This failure applies to the separate delete command and not to "nft -f -", which has no script
  // and succeeds. The first two removals thus go through as batches with handles 3 and 4 from a
  // single listing. The repeat for 20002 and the unknown 20009 have no rule left to name, and the
  // missing counter counts as success.
  runner.On("nft delete counter", {.Err = "Error: No such file or directory\n", .ExitCode = 1});
  Manager m = With(runner);
  ASSERT_TRUE(m.RemoveCounter(base::Context(), 20001));
  ASSERT_TRUE(m.RemoveCounter(base::Context(), 20002));
  ASSERT_TRUE(m.RemoveCounter(base::Context(), 20002));
  ASSERT_TRUE(m.RemoveCounter(base::Context(), 20009));
  const std::vector<std::string> want = {
      kList,
      "nft -f -",
      "nft -f -",
      "nft delete counter inet vestrion-acct uid-20002",
      "nft delete counter inet vestrion-acct uid-20009",
  };
  EXPECT_EQ(runner.CallLines(), want);
  EXPECT_EQ(Stdins(runner)[1], Batch({3}, 20001));
  EXPECT_EQ(Stdins(runner)[2], Batch({4}, 20002));
}

TEST(NftAcctTest, RemoveCounterTreatsOnlyMissingAsGone) {
  struct Case {
    std::string Name;
    FakeRunner::Reply List;
    FakeRunner::Reply DelCounter;
    std::string WantErr;
  };
  // An empty WantErr means the removal succeeds. A missing table is read as a chain without rules,
  // so the counter is still tried. Where the listing fails for another reason or cannot be parsed,
  // the error comes from that step, so those cases script nothing for the counter.
  const std::vector<Case> cases = {
      {"never added",
       {.Out = Listing({})},
       {.Err = "Error: Could not process rule: No such file or directory\n", .ExitCode = 1},
       ""},
      {"no table",
       {.Err = "Error: No such file or directory\nlist chain inet vestrion-acct out\n", .ExitCode = 1},
       {.Err = "Error: No such file or directory\n", .ExitCode = 1},
       ""},
      {"counter still in use",
       {.Out = Listing({})},
       {.Err = "Error: Could not process rule: Device or resource busy\n", .ExitCode = 1},
       "nftacct: delete counter uid-20001: exit status 1 (Error: Could not process rule: Device or resource "
       "busy\n)"},
      {"not permitted",
       {.Err = "Error: Could not process rule: Operation not permitted\n", .ExitCode = 1},
       {},
       "nftacct: list chain: exit status 1 (Error: Could not process rule: Operation not permitted\n)"},
      {"garbled listing", {.Out = "{"}, {}, "nftacct: parse json: "},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.On(kList, c.List);
    runner.On("nft delete counter", c.DelCounter);
    auto r = With(runner).RemoveCounter(base::Context(), 20001);
    if (c.WantErr.empty()) {
      EXPECT_TRUE(r) << c.Name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.Name;
      // The comparison is by prefix, as the end of a JSON error is the parser's own wording.
      EXPECT_TRUE(r.error().Message().starts_with(c.WantErr)) << c.Name << ": " << r.error().Message();
    }
  }
}

TEST(NftAcctTest, ReadCounter) {
  FakeRunner runner;
  // Each reply is used once, so the three reads below see in turn a counter, a missing counter and
  // a refusal. Missing is a normal result with Found false; a refusal must come back as an error,
  // or it would look like an account without traffic.
  runner.Once(
      "nft -j list counter",
      {.Out =
           R"({"nftables": [{"metainfo": {}}, {"counter": {"name": "uid-20001", "packets": 4, "bytes": 1234}}]})"});
  auto v = With(runner).ReadCounter(base::Context(), 20001);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Found);
  EXPECT_EQ(v->Bytes, 1234U);
  EXPECT_EQ(runner.CallLines()[0], "nft -j list counter inet vestrion-acct uid-20001");

  runner.Once("nft -j list counter", {.Err = "Error: No such file or directory\n", .ExitCode = 1});
  v = With(runner).ReadCounter(base::Context(), 20001);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Found);

  runner.Once("nft -j list counter",
              {.Err = "Error: Could not process rule: Operation not permitted\n", .ExitCode = 1});
  v = With(runner).ReadCounter(base::Context(), 20001);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "nftacct: read counter uid-20001: exit status 1 (Error: Could not process rule: Operation not "
            "permitted\n)");
}

TEST(NftAcctTest, ParseCounterBytes) {
  struct Case {
    std::string JSON;
    std::string WantErr;  // prefix; empty: success
    uint64_t Bytes = 0;
  };
  // With two counters in the output the first one counts, hence 7 and not 9. The value -1 must be
  // refused rather than wrap round to a huge unsigned number.
  const std::vector<Case> cases = {
      {R"({"nftables": [{"metainfo": {}}, {"counter": {"bytes": 7}}, {"counter": {"bytes": 9}}]})", "", 7},
      {R"({"nftables": [{"metainfo": {}}]})", "nftacct: no counter object in nft output"},
      {R"({"nftables": [{"counter": {"bytes": -1}}]})", "nftacct: parse counter: "},
      {R"({"nftables": [{"counter": "uid-1"}]})", "nftacct: parse counter: "},
      {R"(not json)", "nftacct: parse json: "},
  };
  for (const auto& c : cases) {
    auto v = ParseCounterBytes(c.JSON);
    if (c.WantErr.empty()) {
      ASSERT_TRUE(v) << c.JSON;
      EXPECT_EQ(v->Bytes, c.Bytes);
    } else {
      ASSERT_FALSE(v) << c.JSON;
      EXPECT_TRUE(v.error().Message().starts_with(c.WantErr)) << v.error().Message();
    }
  }
}

TEST(NftAcctTest, ParseRuleHandlesMatchesOnlyTheNamedCounter) {
  // Rules with an unnamed counter, a numeric counter or a string in place of the expression list
  // are passed over without failing the parse. Handle 8 belongs to uid-2000, which is the start of
  // the wanted name but not equal to it.
  const std::string listing = Listing({
      RuleText(2, "uid-20001"),
      RuleObject(3, "uid-20001"),
      R"({"rule": {"handle": 4, "expr": [{"counter": {"packets": 1, "bytes": 2}}]}})",  // anonymous counter
      R"({"rule": {"handle": 5, "expr": [{"counter": 7}]}})",
      R"({"rule": {"handle": 6, "expr": "oops"}})",
      RuleText(8, "uid-2000"),
  });
  auto h = ParseRuleHandles(listing, "uid-20001");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (std::vector<uint64_t>{2, 3}));
}

TEST(NftAcctTest, ParseCounters) {
  // The byte count is passed as text so that a case can write a value such as -1, which an
  // unsigned parameter could not hold.
  auto counter = [](std::string_view name, std::string_view bytes) {
    return base::Format(
        R"({"counter": {"family": "inet", "name": "%s", "table": "vestrion-acct", "handle": 2, )"
        R"("packets": 1, "bytes": %s}})",
        name, bytes);
  };
  struct Case {
    std::string Name;
    std::string JSON;
    Counters Want;
    std::string WantErr;  // prefix; empty: success
  };
  // Names that do not give a full uid are skipped: "uid-" has no digits, "uid-2x" has a letter
  // after them, and 99999999999 is above the 32-bit limit of 4294967295. A bad byte count under a
  // valid name fails the whole read instead. The cut to 60 characters ends within the listing's
  // header, so the JSON is never closed.
  const std::vector<Case> cases = {
      {"several",
       Listing({counter("uid-20001", "10"), counter("uid-20002", "0")}),
       {{20001, 10}, {20002, 0}},
       ""},
      {"other names left out",
       Listing({counter("uid-20001", "10"), counter("web", "5"), counter("uid-", "6"), counter("uid-2x", "7"),
                counter("uid-99999999999", "8")}),
       {{20001, 10}},
       ""},
      {"no bytes is 0", Listing({R"({"counter": {"name": "uid-7"}})"}), {{7, 0}}, ""},
      {"not a counter object", Listing({R"({"counter": "uid-7"})", R"({"set": {"name": "uid-8"}})"}), {}, ""},
      {"empty table", Listing({}), {}, ""},
      {"negative bytes", Listing({counter("uid-7", "-1")}), {}, "nftacct: parse counter uid-7: "},
      {"cut listing", Listing({counter("uid-7", "1")}).substr(0, 60), {}, "nftacct: parse json: "},
  };
  for (const auto& c : cases) {
    auto got = ParseCounters(c.JSON);
    if (c.WantErr.empty()) {
      ASSERT_TRUE(got) << c.Name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.Want) << c.Name;
    } else {
      ASSERT_FALSE(got) << c.Name;
      EXPECT_TRUE(got.error().Message().starts_with(c.WantErr)) << c.Name << ": " << got.error().Message();
    }
  }
}

TEST(NftAcctTest, ReadCountersReadsTheTableOnce) {
  struct Case {
    std::string Name;
    FakeRunner::Reply Reply;
    Counters Want;
    std::string WantErr;
  };
  const std::vector<Case> cases = {
      {"counted", {.Out = Listing({R"({"counter": {"name": "uid-20001", "bytes": 5}})"})}, {{20001, 5}}, ""},
      {"no table",
       {.Err = "Error: No such file or directory\nlist counters table inet vestrion-acct\n", .ExitCode = 1},
       {},
       ""},
      {"not permitted",
       {.Err = "Error: Operation not permitted\n", .ExitCode = 1},
       {},
       "nftacct: read counters: exit status 1 (Error: Operation not permitted\n)"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    // The key "nft" matches whatever nft command is run, so an extra call would also get an answer
    // and show up in the comparison of call lines.
    runner.On("nft", c.Reply);
    auto got = With(runner).ReadCounters(base::Context());
    EXPECT_EQ(runner.CallLines(), std::vector<std::string>{"nft -j list counters table inet vestrion-acct"});
    if (c.WantErr.empty()) {
      ASSERT_TRUE(got) << c.Name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.Want) << c.Name;
    } else {
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Message(), c.WantErr) << c.Name;
    }
  }
  FakeRunner never;
  auto none = Manager(never, [] { return false; }).ReadCounters(base::Context());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(never.Calls().empty());
}

TEST(NftAcctTest, ParseEchoHandle) {
  struct Case {
    std::string Out;
    std::optional<uint64_t> Want;
  };
  // The largest 64-bit value must come through whole. Output without a handle, or with the word
  // but no digits after it, gives nullopt, which tells the caller that the handle is unknown; 0
  // would look like a real one.
  const std::vector<Case> cases = {
      {"add rule inet vestrion-acct out meta skuid 5 counter name \"uid-5\" # handle 3\n# new generation 4\n",
       3},
      {"add rule inet t out counter name \"uid-5\" # handle 18446744073709551615\n", 18446744073709551615ULL},
      {"", std::nullopt},
      {"# new generation 4 by process 1 (nft)\n", std::nullopt},
      {"add rule ... # handle \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEchoHandle(c.Out), c.Want) << c.Out;
}

// Real nft in a private network namespace (this test process moves into one).
TEST(NftAcctRealTest, CounterLifecycle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!NftPresent()) GTEST_SKIP() << "nft not installed";
  // nftables rules belong to a network namespace, and child processes inherit the one of their
  // parent. After this call the nft commands below change a fresh, empty ruleset and leave the
  // host's own alone, so it must come before the first of them.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET)";
  base::ExecRunner runner;
  // The table and chain must be loaded first, because adding a counter issues no command that
  // would create them. A result from Run says the command was run; whether nft accepted the file
  // is the separate check of Success().
  auto load = runner.Run(base::Context(),
                         {.Argv = {"nft", "-f", VESTRION_SOURCE_DIR "/deploy/nftables/vestrion-acct.nft"}});
  ASSERT_TRUE(load);
  ASSERT_TRUE(load->Success()) << load->Combined;

  Manager m(runner);
  ASSERT_TRUE(m.AddCounter(base::Context(), 29001));
  // The second add for the same uid finds the counter in place and must leave one rule, which is
  // counted below.
  ASSERT_TRUE(m.AddCounter(base::Context(), 29001));
  ASSERT_TRUE(m.AddCounter(base::Context(), 29002));
  auto listing = runner.Run(base::Context(),
                            {.Argv = {"nft", "-a", "-j", "list", "chain", "inet", "vestrion-acct", "out"}});
  ASSERT_TRUE(listing);
  auto handles = ParseRuleHandles(listing->StdoutData, "uid-29001");
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->size(), 1U) << listing->StdoutData;
  auto v = m.ReadCounter(base::Context(), 29001);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->Found);
  auto all = m.ReadCounters(base::Context());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 2U);
  EXPECT_TRUE(all->contains(29001) && all->contains(29002));

  ASSERT_TRUE(m.RemoveCounter(base::Context(), 29001));
  // After the removal the counter must read as not found, while 29002 has to survive both this
  // removal and the repeated one.
  v = m.ReadCounter(base::Context(), 29001);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Found);
  ASSERT_TRUE(m.RemoveCounter(base::Context(), 29001));  // repeatable
  v = m.ReadCounter(base::Context(), 29002);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Found);
}

// Real nft with more accounts than a 64 KiB listing holds: the next account still gets its
// one rule and every account can still go.
TEST(NftAcctRealTest, ManyAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!NftPresent()) GTEST_SKIP() << "nft not installed";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET)";
  base::ExecRunner runner;
  std::string batch;
  constexpr uint32_t kFirst = 30000;
  constexpr uint32_t kAccounts = 600;
  for (uint32_t uid = kFirst; uid < kFirst + kAccounts; ++uid) {
    // Within the batch the counter comes before the rule that names it, since a rule cannot refer
    // to a counter that does not exist yet. Loading all 600 accounts, 30000 to 30599, in one
    // transaction also means that the manager made none of them and has to find their rules by
    // listing.
    batch += base::Format("add counter inet vestrion-acct uid-%d\n", uid);
    batch += base::Format("add rule inet vestrion-acct out meta skuid %d counter name uid-%d\n", uid, uid);
  }
  const std::vector<base::Command> loads = {
      {.Argv = {"nft", "-f", VESTRION_SOURCE_DIR "/deploy/nftables/vestrion-acct.nft"}},
      {.Argv = {"nft", "-f", "-"}, .StdinData = batch},
  };
  for (const auto& cmd : loads) {
    auto load = runner.Run(base::Context(), cmd);
    ASSERT_TRUE(load);
    ASSERT_TRUE(load->Success()) << load->Combined;
  }
  auto listing = runner.Run(base::Context(),
                            {.Argv = {"nft", "-a", "-j", "list", "chain", "inet", "vestrion-acct", "out"}});
  ASSERT_TRUE(listing);
  // Without this the test could pass on a listing small enough to fit in 64 KiB and prove nothing.
  ASSERT_GT(listing->StdoutData.size(), size_t{1} << 16);

  Manager m(runner);
  const uint32_t next = kFirst + kAccounts;
  ASSERT_TRUE(m.AddCounter(base::Context(), next));
  // The repeat is what makes the manager search the long chain: the counter exists, so it must
  // find the rule of 30600 among more than 600 and add no other.
  ASSERT_TRUE(m.AddCounter(base::Context(), next));
  listing = runner.Run(base::Context(),
                       {.Argv = {"nft", "-a", "-j", "list", "chain", "inet", "vestrion-acct", "out"}});
  ASSERT_TRUE(listing);
  auto handles = ParseRuleHandles(listing->StdoutData, CounterName(next));
  ASSERT_TRUE(handles) << handles.error().Message();
  EXPECT_EQ(handles->size(), 1U);
  // Takes the first and the last account from the batch, 30000 and 30599, and 30600, which the
  // manager added itself, so both ends of the chain and both origins are covered.
  for (uint32_t uid : {kFirst, kFirst + kAccounts - 1, next}) {
    auto r = m.RemoveCounter(base::Context(), uid);
    ASSERT_TRUE(r) << uid << ": " << r.error().Message();
    auto v = m.ReadCounter(base::Context(), uid);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->Found) << uid;
  }
}

}  // namespace
}  // namespace vestrion::agent::nftacct
