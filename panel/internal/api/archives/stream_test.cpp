// The import progress stream, on a writer that records every call.
#include "panel/internal/api/archives/stream.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vestrion::api::archives {
namespace {

class RecordingWriter final : public httpserver::ResponseWriter {
 public:
  httpserver::Headers& Header() override { return headers_; }
  void WriteHeader(int code) override {
    ++header_writes;
    if (status == 0) status = code;
    calls.push_back("status");
  }
  base::Result<void> Write(std::string_view data) override {
    if (status == 0) WriteHeader(200);
    body.append(data);
    calls.push_back("write");
    return {};
  }
  base::Result<void> Flush() override {
    calls.push_back("flush");
    return {};
  }
  int Status() const override { return status; }

  httpserver::Headers headers_;
  int status = 0;
  int header_writes = 0;
  std::string body;
  std::vector<std::string> calls;
};

class FixedClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::FromUnix(1700000000, 250'000'000); }
};

TEST(ImportStream, HeadersOnceAndEachLineFlushed) {
  RecordingWriter w;
  FixedClock clock;
  ImportStream s(w, &clock);
  s.Phase("stage", "upload received (3 bytes)");
  s.Begin();
  s.Begin();
  s.Emit(ImportEvent{.Phase = "log", .At = 42});
  s.Emit(ImportEvent{.Phase = "inspect"});
  s.Error("bad_archive", "archive: manifest not found");
  EXPECT_EQ(w.header_writes, 1);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(w.Header().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body,
            "{\"phase\":\"stage\",\"message\":\"upload received (3 bytes)\",\"at\":1700000000250}\n"
            "{\"phase\":\"log\",\"at\":42}\n"
            "{\"phase\":\"inspect\",\"at\":1700000000250}\n"
            "{\"phase\":\"error\",\"message\":\"archive: manifest not found\",\"error_code\":\"bad_archive\","
            "\"at\":1700000000250}\n");
  // Each event: the line, its line feed, then a flush.
  ASSERT_GE(w.calls.size(), 4U);
  EXPECT_EQ(std::vector(w.calls.end() - 3, w.calls.end()),
            (std::vector<std::string>{"write", "write", "flush"}));
}

TEST(ImportStream, BeginFlushesTheHead) {
  RecordingWriter w;
  ImportStream s(w);
  s.Begin();
  EXPECT_EQ(w.calls, (std::vector<std::string>{"status", "flush"}));
}

TEST(ImportStream, AnEventThatDoesNotEncodeBecomesTheMarshalLine) {
  RecordingWriter w;
  FixedClock clock;
  ImportStream s(w, &clock);
  s.Emit(ImportEvent{.Phase = "done", .Manifest = {"{not json"}});
  EXPECT_TRUE(w.body.starts_with(R"({"phase":"error","error_code":"marshal","message":")")) << w.body;
  EXPECT_TRUE(w.body.ends_with("\"}\n")) << w.body;
}

TEST(ImportStream, LinesFromSeveralThreadsNeverInterleave) {
  RecordingWriter w;
  ImportStream s(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 50; ++i) s.Log("thread %d line %d", t, i);
    });
  }
  for (auto& t : threads) t.join();
  size_t lines = 0;
  for (size_t at = 0; at < w.body.size(); ++lines) {
    const size_t end = w.body.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = w.body.substr(at, end - at);
    EXPECT_TRUE(line.starts_with(R"({"phase":"log","message":"thread )") && line.ends_with("}")) << line;
    at = end + 1;
  }
  EXPECT_EQ(lines, 200U);
  EXPECT_EQ(w.header_writes, 1);
}

}  // namespace
}  // namespace vestrion::api::archives
