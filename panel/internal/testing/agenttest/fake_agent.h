// FakeAgent: an in-process stand-in for the agent's RPC socket, for tests.
//
// It listens on a unix socket in a fresh temporary directory, reads request frames like
// the agent and answers each from the script of its method. Unscripted methods answer
// "unknown_method", as the agent does.
//
//   agenttest::FakeAgent agent;
//   agent.Reply("CreateAccount", rpc::CreateAccountResp{.UID = 1001, .HomeDir = "/home/u1001"});
//   agent.Fail("DeleteAccount", "handler_error", "delete: uid is required");
//   auto client = agentclient::DialWithCallTimeout(agent.socket_path(), std::chrono::seconds(5));
//   ...
//   auto sent = agent.LastParams<rpc::CreateAccountReq>("CreateAccount");
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/net.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agenttest {

// Answer is what the fake does with one request.
struct Answer {
  enum class Kind {
    kRespond,  // write a Response with result and/or error
    kHangUp,   // close the connection without answering
    kRaw,      // write raw bytes as they are, then go on serving the connection
  };
  Kind Tag = Kind::kRespond;
  std::string ResultText;           // JSON text of "result"; empty leaves the key out
  std::optional<rpc::Error> Error;  // "error", when set
  std::string RawBytes;             // the bytes of kRaw
  bool HangUpAfter = false;         // close the connection once the answer is written

  // Result answers record as the result; a record that cannot be encoded answers
  // "encode_error", as the agent does.
  template <typename T>
  static Answer Result(const T& record) {
    auto text = base::json::Marshal(record);
    if (!text) return Fail("encode_error", text.error().Message());
    return ResultJson(std::move(*text));
  }
  static Answer ResultJson(std::string json) {
    Answer a;
    a.ResultText = std::move(json);
    return a;
  }
  static Answer Fail(std::string code, std::string message) {
    Answer a;
    a.Error = rpc::Error(std::move(code), std::move(message));
    return a;
  }
  static Answer HangUp() {
    Answer a;
    a.Tag = Kind::kHangUp;
    return a;
  }
  static Answer Raw(std::string bytes) {
    Answer a;
    a.Tag = Kind::kRaw;
    a.RawBytes = std::move(bytes);
    return a;
  }
  // ThenHangUp closes the connection after this answer, as the agent does when a client
  // stays idle past its read deadline.
  Answer ThenHangUp() && {
    HangUpAfter = true;
    return std::move(*this);
  }
};

using Handler = std::function<Answer(const rpc::Request&)>;

class FakeAgent {
 public:
  FakeAgent();
  // FakeAgent at a path of the caller's (empty: its own), for an agent that comes up after
  // its clients.
  explicit FakeAgent(std::string socket_path);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& socket_path() const { return socket_path_; }

  // On answers every request for method with handler (replacing an earlier one). The
  // handler runs on the connection's own thread and may block.
  void On(std::string method, Handler handler);
  // Reply answers every request for method with record as its result.
  template <typename T>
  void Reply(std::string method, const T& record) {
    On(std::move(method), [answer = Answer::Result(record)](const rpc::Request&) { return answer; });
  }
  // Fail answers every request for method with the error {code, message}.
  void Fail(std::string method, std::string code, std::string message);
  // Enqueue scripts one answer for the next request for method, ahead of its handler;
  // queued answers are used once each, in order.
  void Enqueue(std::string method, Answer answer);

  // Requests lists every request received, in order of arrival.
  std::vector<rpc::Request> Requests() const;
  std::vector<rpc::Request> Requests(std::string_view method) const;
  // LastParams decodes the params of the last request for method.
  template <typename T>
  base::Result<T> LastParams(std::string_view method) const {
    auto reqs = Requests(method);
    if (reqs.empty()) return base::Errorf("agenttest: no request for %s", method);
    return base::json::Unmarshal<T>(reqs.back().Params.Text.empty() ? "null" : reqs.back().Params.Text);
  }
  // WaitForRequests blocks until at least n requests have arrived.
  void WaitForRequests(size_t n) const;
  // Connections counts the connections accepted so far.
  size_t Connections() const;

 private:
  void AcceptLoop();
  void Serve(const std::shared_ptr<rpc::Conn>& conn);
  Answer AnswerFor(const rpc::Request& req);

  testutil::TempDir dir_;
  std::string socket_path_;
  base::UniqueFd listener_;
  base::UniqueFd wake_;  // eventfd that stops the accept loop

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, std::deque<Answer>, std::less<>> queued_;
  std::vector<rpc::Request> requests_;
  std::vector<std::shared_ptr<rpc::Conn>> conns_;
  std::vector<std::thread> conn_threads_;

  std::thread accept_thread_;  // last: started once everything above exists
};

}  // namespace vestrion::agenttest
