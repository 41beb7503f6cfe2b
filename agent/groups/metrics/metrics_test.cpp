/*
 * Runs the metrics handler against cgroup files and a /proc directory made up in a temporary
 * directory. Requests go through the dispatcher as JSON where the wire format or parameter errors
 * matter, and straight to the handler where single figures do. The fixture's sampler has no quota
 * or nft manager, so disk and traffic count as unmeasured there; the test of many accounts builds
 * its own sampler with both, on fake runners that record the commands.
 */
#include "agent/groups/metrics/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "pkg/base/fileutil.h"
#include "pkg/base/json.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::metrics {
namespace {

rpc::Response Call(const Dispatcher& d, const std::string& params) {
  return d.Dispatch(base::Context(),
                    rpc::Request{.Method = "GetResourceMetrics", .Params = base::json::RawJson{params}});
}

// Folds success and failure into one string, so a table of cases can expect either; the "ERR "
// prefix keeps an error from passing for a JSON result.
std::string ResultOf(const rpc::Response& r) {
  if (r.Error) return "ERR " + r.Error->Code + ": " + r.Error->Message;
  return r.Result.Text;
}

// The member order matters: sampler_ is built from root_'s path, and handlers_ keeps a reference
// to sampler_, so each must be constructed before, and destroyed after, the one that uses it.
class MetricsHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Creating these slices also creates user.slice, which tells the sampler that accounts are
    // placed in slices. That is why uid 0, without a slice, has measured zeros.
    for (const uint32_t uid : {20001U, 20002U}) {
      ASSERT_TRUE(base::MkdirAll(SliceDir(root_.path(), uid), 0755));
    }
    // uid 20002's cpu.stat is damaged: its whole sample is zeros, the others are kept.
    ASSERT_TRUE(base::WriteFileAtomic(SliceDir(root_.path(), 20001) + "/cpu.stat", "usage_usec 11\n"));
    // No memory.current is written, yet memory is not listed as unmeasured: the scan of the empty
    // proc directory succeeds and gives a resident size of 0.
    ASSERT_TRUE(base::WriteFileAtomic(SliceDir(root_.path(), 20001) + "/io.stat", "8:0 rbytes=3 wbytes=4\n"));
    ASSERT_TRUE(base::WriteFileAtomic(SliceDir(root_.path(), 20002) + "/cpu.stat", "usage_usec ?\n"));
    // These figures are valid but never show: the cpu.stat error ends the sample before io.stat is
    // read.
    ASSERT_TRUE(base::WriteFileAtomic(SliceDir(root_.path(), 20002) + "/io.stat", "8:0 rbytes=5 wbytes=6\n"));
    // An empty /proc stand-in, so that no process of the host counts.
    ASSERT_TRUE(base::MkdirAll(root_.Join("proc"), 0755));
    handlers_.Register(d_);
  }

  testutil::TempDir root_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  Sampler sampler_{{.CgroupRoot = root_.path(), .ProcRoot = root_.Join("proc")}};
  Handlers handlers_{base::Logger(sink_), sampler_};
  Dispatcher d_{std::nullopt};
};

TEST_F(MetricsHandlerTest, AnswersInRequestOrderWithZerosForAFailedSample) {
  const rpc::Response r = Call(d_, R"({"uids":[20001,0,20002]})");
  EXPECT_EQ(
      ResultOf(r),
      R"({"samples":[)"
      R"({"uid":20001,"cpu_usec_total":11,"mem_bytes":0,"io_read_bytes":3,"io_write_bytes":4,"disk_bytes":0,"bw_out_bytes":0,"unmeasured":["disk","traffic"]},)"
      R"({"uid":0,"cpu_usec_total":0,"mem_bytes":0,"io_read_bytes":0,"io_write_bytes":0,"disk_bytes":0,"bw_out_bytes":0,"unmeasured":["disk","traffic"]},)"
      R"({"uid":20002,"cpu_usec_total":0,"mem_bytes":0,"io_read_bytes":0,"io_write_bytes":0,"disk_bytes":0,"bw_out_bytes":0,"unmeasured":["cpu","memory","io","disk","traffic"]}]})");
  const auto lines = sink_->Lines();
  // One warning for three accounts: a missing slice is no failure, and managers that are not
  // configured are skipped silently.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"metrics: per-uid sample failed","uid":20002,)"
                          R"("err":"metrics: cpu.stat: usage_usec value \"?\": invalid syntax")"),
            std::string::npos)
      << lines[0];
}

TEST_F(MetricsHandlerTest, EmptyAndBadRequests) {
  struct Case {
    std::string Params, Want;
  };
  // An absent list counts as an empty one and answers no samples. A negative uid fails while the
  // parameters are parsed, before any sampling; only the start of that message is compared.
  const std::vector<Case> cases = {
      {R"({"uids":[]})", R"({"samples":[]})"},
      {R"({})", R"({"samples":[]})"},
      {R"({"uids":[-1]})", "ERR handler_error: get_resource_metrics: bad params: "},
      {R"({"uids":"20001"})", "ERR handler_error: get_resource_metrics: bad params: "},
  };
  for (const auto& c : cases) {
    const std::string got = ResultOf(Call(d_, c.Params));
    EXPECT_TRUE(got.starts_with(c.Want)) << c.Params << " -> " << got;
  }
}

TEST_F(MetricsHandlerTest, AMissingProcStillAnswersTheSliceFigures) {
  // The failed scan leaves the round without resident sums, which costs the memory figure alone;
  // cpu.stat is still read.
  Sampler no_proc({.CgroupRoot = root_.path(), .ProcRoot = root_.Join("gone")});
  Handlers h(base::Logger::Discard(), no_proc);
  auto got = h.GetResourceMetrics(base::Context(), {.UIDs = {20001}});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Samples.size(), 1U);
  EXPECT_EQ(got->Samples[0].CPUUsecTotal, 11);
}

// The panel asks for every account at once: the request runs one quota report and one
// counter read, however many accounts it names.
TEST_F(MetricsHandlerTest, ARequestOfManyAccountsRunsOneReportAndOneCounterRead) {
  constexpr uint32_t kAccounts = 1000;
  std::string report;
  std::string counters = R"({"nftables":[{"metainfo":{}})";
  rpc::GetResourceMetricsReq req;
  for (uint32_t uid = 30000; uid < 30000 + kAccounts; ++uid) {
    req.UIDs.push_back(uid);
    // Used is 4 blocks of 1 KiB, hence the 4096 bytes expected below.
    report += "u" + std::to_string(uid) + " 4 0 8 00 [------] 1 0 2 00 [------]\n";
    // Each counter's bytes equal its uid, so a figure given to the wrong account would show.
    counters +=
        R"(,{"counter":{"name":"uid-)" + std::to_string(uid) + R"(","bytes":)" + std::to_string(uid) + "}}";
  }
  counters += "]}";
  testutil::FakeRunner q, n;
  // Both commands cover all accounts at once; neither names a uid.
  q.On("xfs_quota -x -c report -p -N -b -i /home", {.Out = report});
  n.On("nft -j list counters table inet vestrion-acct", {.Out = counters});
  testutil::TempDir files;
  quota::RealFileStore store(files.Join("projects"), files.Join("projid"));
  quota::Manager qm(q, "/home", &store);
  nftacct::Manager nm(n, [] { return true; });
  Sampler sampler({.CgroupRoot = root_.path(), .ProcRoot = root_.Join("proc"), .Quota = &qm, .Nft = &nm});
  Handlers h(base::Logger(sink_), sampler);

  auto got = h.GetResourceMetrics(base::Context(), req);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Samples.size(), kAccounts);
  // A probe per account would make 1000 calls here instead of one.
  EXPECT_EQ(q.Calls().size(), 1U);
  EXPECT_EQ(n.Calls().size(), 1U);
  for (uint32_t i = 0; i < kAccounts; ++i) {
    EXPECT_EQ(got->Samples[i].UID, 30000 + i);
    EXPECT_EQ(got->Samples[i].DiskBytes, 4096);
    EXPECT_EQ(got->Samples[i].BWOutBytes, 30000 + i);
  }
  // An empty log shows that neither probe failed and no sample was replaced by zeros.
  EXPECT_EQ(sink_->Lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vestrion::agent::metrics
