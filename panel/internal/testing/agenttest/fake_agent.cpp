/*
 * Plays the agent's side of the RPC socket with one accepting thread and one thread per
 * connection. A connection thread reads a frame, records it, wakes waiting tests, and then answers
 * from the method's queue or handler. Scripts, recorded requests and the connection list are
 * shared under one mutex, which is released while a handler runs. Shutdown goes from the sockets
 * to the accepting thread and then to the connection threads.
 */
#include "panel/internal/testing/agenttest/fake_agent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "pkg/rpc/frame.h"

namespace vestrion::agenttest {

FakeAgent::FakeAgent() : FakeAgent(std::string()) {}

// dir_ stands before socket_path_, so the default path can be made inside it here.
FakeAgent::FakeAgent(std::string socket_path)
    : socket_path_(socket_path.empty() ? dir_.Join("agent.sock") : std::move(socket_path)) {
  auto listener = rpc::ListenUnix(socket_path_);
  if (!listener) throw std::runtime_error("agenttest: " + listener.error().Message());
  listener_ = std::move(*listener);
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) throw std::runtime_error("agenttest: eventfd failed");
  // Started after the last throw above, because unwinding past a joinable thread would terminate
  // the program.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FakeAgent::~FakeAgent() {
  {
    // Setting the flag and shutting down under one lock leaves no gap: a connection accepted
    // meanwhile is either already in conns_ and shut down here, or sees stopping_ and is dropped.
    // The shutdown also wakes threads blocked in a read.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& c : conns_) c->Shutdown();
  }
  // An eventfd accepts writes of eight bytes, hence the uint64_t.
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  accept_thread_.join();
  // No new connection threads start once the accept loop has ended.
  for (auto& t : conn_threads_) t.join();
  // Gone with its agent, as the real socket is: a later agent may listen at the same path.
  ::unlink(socket_path_.c_str());
}

void FakeAgent::On(std::string method, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(method)] = std::move(handler);
}

void FakeAgent::Fail(std::string method, std::string code, std::string message) {
  // The answer is built once and copied for each request.
  On(std::move(method),
     [answer = Answer::Fail(std::move(code), std::move(message))](const rpc::Request&) { return answer; });
}

void FakeAgent::Enqueue(std::string method, Answer answer) {
  std::lock_guard lock(mu_);
  queued_[std::move(method)].push_back(std::move(answer));
}

std::vector<rpc::Request> FakeAgent::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<rpc::Request> FakeAgent::Requests(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<rpc::Request> out;
  for (const auto& r : requests_) {
    if (r.Method == method) out.push_back(r);
  }
  return out;
}

// Counts requests of all methods together and has no timeout. A request is recorded before it is
// answered, so returning does not mean the answer was sent.
void FakeAgent::WaitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return requests_.size() >= n; });
}

size_t FakeAgent::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void FakeAgent::AcceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{.fd = listener_.get(), .events = POLLIN, .revents = 0},
                              pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a connection that is waiting.
    if (fds[1].revents != 0) return;
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    auto conn = std::make_shared<rpc::Conn>(std::move(fd), socket_path_);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    conns_.push_back(conn);
    conn_threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void FakeAgent::Serve(const std::shared_ptr<rpc::Conn>& conn) {
  rpc::BufferedReader rd(*conn);
  for (;;) {
    rpc::Request req;
    if (auto r = rpc::ReadFrame(rd, req); !r) break;
    {
      // Recorded before the answer is chosen, so a test can wait for a request whose handler is
      // still blocking.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();
    const Answer answer = AnswerFor(req);
    if (answer.Tag == Answer::Kind::kHangUp) break;
    if (answer.Tag == Answer::Kind::kRaw) {
      if (auto r = conn->Write(answer.RawBytes); !r) break;
    } else {
      rpc::Response resp{.ID = req.ID, .Result = {answer.ResultText}, .Error = answer.Error};
      // Like the agent, an answer that cannot be written ends the connection.
      if (auto r = rpc::WriteFrame(*conn, resp); !r) break;
    }
    if (answer.HangUpAfter) break;
  }
  // Shut down rather than close: the destructor may shut the same socket down meanwhile,
  // and the descriptor must stay valid until then.
  std::lock_guard lock(mu_);
  conn->Shutdown();
}

// A queued answer goes first and is used up, then the method's handler, then "unknown_method". The
// handler is copied under the lock but called outside it, so it may block or call On and Requests,
// which would deadlock on the non-recursive mu_ otherwise.
Answer FakeAgent::AnswerFor(const rpc::Request& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (auto q = queued_.find(req.Method); q != queued_.end() && !q->second.empty()) {
      Answer a = std::move(q->second.front());
      q->second.pop_front();
      return a;
    }
    if (auto h = handlers_.find(req.Method); h != handlers_.end()) handler = h->second;
  }
  if (!handler) return Answer::Fail("unknown_method", req.Method);
  return handler(req);
}

}  // namespace vestrion::agenttest
