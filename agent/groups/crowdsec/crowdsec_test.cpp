/*
 * Drives the handler group through a real dispatcher and a real process runner, with a shell
 * script in place of cscli. Each test first writes the script's output, exit status and error
 * text, then sends JSON parameters and compares the reply as text. The script is found through
 * PATH, which belongs to the whole process, so the fixture swaps it before a test and puts it back
 * afterwards; tests using it can't share a process in parallel.
 */
#include "agent/groups/crowdsec/crowdsec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::crowdsec {
namespace {

// Decision is one decision as cscli lists it, with the members the agent does not read.
std::string Decision(int id, const std::string& ip) {
  // The id also fills the seconds of the duration, so id 11 gives 3h59m11s and a mixed-up decision
  // shows in the result.
  return base::Format(
      R"({"duration":"3h59m%ds","id":%d,"origin":"crowdsec","scenario":"crowdsecurity/ssh-bf",)"
      R"("scope":"Ip","simulated":false,"type":"ban","until":"2026-12-15T20:00:00Z","value":"%s"})",
      id, id, ip);
}

// Carries an id and a scenario of its own beside the decisions, so a parser that read the alert's
// members instead would be noticed.
std::string Alert(int id, const std::vector<std::string>& decisions) {
  std::string list;
  for (const auto& d : decisions) list += (list.empty() ? "" : ",") + d;
  return base::Format(
      R"({"capacity":5,"created_at":"2026-12-15T16:00:00Z","decisions":[%s],"events_count":6,"id":%d,)"
      R"("leakspeed":"10s","machine_id":"host","message":"Ip 192.0.2.1 performed 'crowdsecurity/ssh-bf'",)"
      R"("scenario":"crowdsecurity/ssh-bf","simulated":false,"source":{"ip":"192.0.2.1","scope":"Ip"}})",
      list, id);
}

// A stand-in cscli, first on PATH, that prints the canned output of out.json, exits with the
// status in status and records its arguments in args.
class CrowdSecTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    // Saved before the first assertion, because gtest runs TearDown even when SetUp fails. An
    // unset PATH comes back as an empty one.
    old_path_ = path != nullptr ? path : "";
    ASSERT_TRUE(base::MkdirAll(dir_.Join("bin"), 0755));
    // The script finds its files beside itself through $0. The first printf truncates args and the
    // second appends, so args holds only the latest call. The old PATH stays behind bin because
    // the script needs dirname and cat.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("bin/cscli"),
                                      "#!/bin/sh\n"
                                      "d=$(dirname \"$0\")\n"
                                      "printf '%s\\n' \"$*\" >\"$d/args\"\n"
                                      "printf 'LC_ALL=%s\\n' \"$LC_ALL\" >>\"$d/args\"\n"
                                      "cat \"$d/out.json\"\n"
                                      "cat \"$d/err\" >&2 2>/dev/null\n"
                                      "exit \"$(cat \"$d/status\" 2>/dev/null || echo 0)\"\n",
                                      {.Mode = 0755}));
    ::setenv("PATH", (dir_.Join("bin") + ":" + old_path_).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    handlers_.Register(d_);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }  // NOLINT(concurrency-mt-unsafe)

  // Writes all three files each time, so a status or error text from an earlier call in the same
  // test can't leak into the next.
  void Canned(const std::string& out, int status = 0, const std::string& err = "") {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("bin/out.json"), out));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("bin/status"), std::to_string(status)));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("bin/err"), err));
  }

  // Folds both outcomes into one string; the ERR prefix keeps an error from passing for a result.
  std::string Call(const std::string& params) {
    const rpc::Response r = d_.Dispatch(
        base::Context(), rpc::Request{.Method = "CrowdSecDecisions", .Params = base::json::RawJson{params}});
    if (r.Error) return "ERR " + r.Error->Message;
    return r.Result.Text;
  }

  testutil::TempDir dir_;
  std::string old_path_;
  // Declaration order matters: handlers_ keeps a reference to runner_, so the runner must be built
  // first and destroyed last.
  base::ExecRunner runner_{{"LC_ALL=C"}};
  Handlers handlers_{base::Logger::Discard(), runner_};
  Dispatcher d_{std::nullopt};
};

// Five decisions against a limit of 4: the cut falls inside the second alert, after id 21, which
// shows that the limit counts across alerts.
TEST_F(CrowdSecTest, FlattensTheAlertsUpToTheLimit) {
  Canned("[" +
         Alert(1, {Decision(11, "192.0.2.1"), Decision(12, "192.0.2.2"), Decision(13, "198.51.100.0/24")}) +
         "," + Alert(2, {Decision(21, "203.0.113.7"), Decision(22, "203.0.113.8")}) + "]\n");
  EXPECT_EQ(
      Call(R"({"limit":4})"),
      R"({"decisions":[)"
      R"({"id":11,"source":"192.0.2.1","scenario":"crowdsecurity/ssh-bf","action":"ban","duration":"3h59m11s","origin":"crowdsec"},)"
      R"({"id":12,"source":"192.0.2.2","scenario":"crowdsecurity/ssh-bf","action":"ban","duration":"3h59m12s","origin":"crowdsec"},)"
      R"({"id":13,"source":"198.51.100.0/24","scenario":"crowdsecurity/ssh-bf","action":"ban","duration":"3h59m13s","origin":"crowdsec"},)"
      R"({"id":21,"source":"203.0.113.7","scenario":"crowdsecurity/ssh-bf","action":"ban","duration":"3h59m21s","origin":"crowdsec"}]})");
  // The second line shows that the runner's LC_ALL=C reaches the command.
  EXPECT_EQ(base::ReadFile(dir_.Join("bin/args")).value_or(""), "decisions list -o json\nLC_ALL=C\n");
}

TEST_F(CrowdSecTest, LimitDefaultsTo100) {
  std::vector<std::string> many;
  // Ids above 59 give durations such as 3h59m150s, which does no harm as the duration is passed on
  // as text.
  for (int i = 1; i <= 150; ++i) many.push_back(Decision(i, "192.0.2.1"));
  Canned("[" + Alert(1, many) + "]");
  for (const std::string params : {"{}", R"({"limit":0})", R"({"limit":-5})"}) {
    auto resp = base::json::Unmarshal<rpc::CrowdSecDecisionsResp>(Call(params));
    ASSERT_TRUE(resp) << params;
    EXPECT_EQ(resp->Decisions.size(), 100U) << params;
  }
  // A limit above the default is honoured, so 100 is no ceiling; all 150 come back.
  auto resp = base::json::Unmarshal<rpc::CrowdSecDecisionsResp>(Call(R"({"limit":200})"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Decisions.size(), 150U);
}

TEST_F(CrowdSecTest, OutputsThatAreNoListing) {
  struct Case {
    std::string Name, Out, Want;
  };
  // The error cases give only the start of the message, since the JSON parser's own words follow
  // it.
  const std::vector<Case> cases = {
      {"null: no alerts", "null\n", R"({"decisions":[]})"},
      {"no alerts", "[]", R"({"decisions":[]})"},
      {"an alert without decisions", R"([{"id":1,"decisions":null}])", R"({"decisions":[]})"},
      {"id not a number", "[" + Alert(1, {R"({"id":"x1","value":"192.0.2.1"})"}) + "]",
       "ERR crowdsec_decisions: parse: "},
      {"id with a fraction", R"([{"decisions":[{"id":1.5}]}])", "ERR crowdsec_decisions: parse: "},
      {"empty output", "", "ERR crowdsec_decisions: parse: "},
      {"not JSON", "No active decisions\n", "ERR crowdsec_decisions: parse: "},
  };
  for (const auto& c : cases) {
    Canned(c.Out);
    const std::string got = Call("{}");
    EXPECT_TRUE(got.starts_with(c.Want)) << c.Name << ": " << got;
  }
}

TEST_F(CrowdSecTest, FailingOrMissingCscli) {
  // The output is empty as well, yet the exit status is reported and not a parse error, because
  // the status is checked first. The expected text has lost the blanks and newline around stderr.
  Canned("", 1, "  level=fatal msg=\"unable to load configuration\"\n");
  EXPECT_EQ(
      Call("{}"),
      R"(ERR crowdsec_decisions: cscli: exit status 1 (level=fatal msg="unable to load configuration"))");

  // With only an empty directory on PATH, cscli can't be started at all. Just the prefix is
  // compared, as the rest is the runner's wording.
  testutil::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  const std::string got = Call("{}");
  EXPECT_TRUE(got.starts_with("ERR crowdsec_decisions: cscli: ")) << got;

  // PATH still has no cscli here, so getting "bad params" shows that a limit of the wrong type is
  // refused before any command is run.
  EXPECT_TRUE(Call(R"({"limit":"4"})").starts_with("ERR crowdsec_decisions: bad params: "));
}

}  // namespace
}  // namespace vestrion::agent::crowdsec
