#include "pkg/rpc/client.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "pkg/base/json_codec.h"

namespace vestrion::rpc {

namespace {

// ResponseHead is the part of an answer that the client reads before its result.
struct ResponseHead {
  uint64_t ID = 0;
  std::optional<rpc::Error> Error;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &ResponseHead::ID), Field("error", &ResponseHead::Error));
  }
};

// FindResult finds the answer's "result" the way record decoding matches keys.
const boost::json::value* FindResult(const boost::json::value& doc) {
  if (!doc.is_object()) return nullptr;
  const auto& obj = doc.get_object();
  if (const auto* v = obj.if_contains("result")) return v;
  return base::json::detail::FindKeyFolded(obj, "result");
}

// CancelOnExit releases a derived context when the call returns, after its slot is released.
struct CancelOnExit {
  explicit CancelOnExit(base::CancelFunc f) : Cancel(std::move(f)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { Cancel(); }
  base::CancelFunc Cancel;
};

}  // namespace

namespace {

bool IsTimeout(const base::Error& err) {
  const auto* net = err.As<NetError>();
  return err.Is(ErrTimeout) || err.Is(base::ErrDeadlineExceeded) || (net != nullptr && net->Timeout());
}

// LeftBy tells whether an attempt's failure is its connection ending after the agent had
// taken the request.
bool LeftBy(const base::Error& err, bool sent) {
  return sent && IsConnError(err) && !IsTimeout(err);
}

// TimeoutMS is the time ctx still has, as the request carries it: 0 without a deadline, at
// least 1 with one.
uint64_t TimeoutMS(const base::Context& ctx) {
  const auto left = ctx.Remaining();
  if (!left) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  return ms < 1 ? 1 : static_cast<uint64_t>(ms);
}

}  // namespace

bool IsConnError(const base::Error& err) {
  return err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF) || err.Is(ErrNetClosed) ||
         err.As<NetError>() != nullptr;
}

bool NeverReachedAgent(const base::Error& err) {
  return err.As<Error>() == nullptr &&
         (IsConnError(err) || err.Is(ErrUnreachable) || err.Is(ErrClientClosed));
}

Option WithCallTimeout(std::chrono::nanoseconds d) {
  return [d](ClientSettings& s) { s.CallTimeout = d; };
}

Option WithConnections(size_t n) {
  return [n](ClientSettings& s) { s.Connections = std::max<size_t>(n, 1); };
}

Option WithMethodTimeout(std::string method, std::chrono::nanoseconds d) {
  return [method = std::move(method), d](ClientSettings& s) { s.MethodTimeouts[method] = d; };
}

base::Result<std::unique_ptr<Client>> Client::Dial(std::string socket, std::initializer_list<Option> opts) {
  return Dial(std::move(socket), std::vector<Option>(opts));
}

base::Result<std::unique_ptr<Client>> Client::Dial(std::string socket, const std::vector<Option>& opts) {
  if (socket.empty()) return ErrSocketRequired;
  ClientSettings settings;
  for (const Option& opt : opts) {
    if (opt) opt(settings);
  }
  return std::unique_ptr<Client>(new Client(std::move(socket), std::move(settings)));  // NOLINT: private
}

Client::Client(std::string socket, ClientSettings settings)
    : socket_(std::move(socket)),
      settings_(std::move(settings)),
      slots_(std::max<size_t>(settings_.Connections, 1)) {
  idle_.reserve(slots_.size());
  // The first slot ends up last, so a quiet client keeps using one connection.
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) idle_.push_back(&*it);
}

Client::~Client() = default;

// SlotLease gives a slot back to the pool when the call ends.
class Client::SlotLease {
 public:
  SlotLease(Client& client, Slot& slot) : client_(client), slot_(slot) {}
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease() { client_.Release(slot_); }

 private:
  Client& client_;
  Slot& slot_;
};

base::Result<void> Client::Close() {
  // The flag goes up before the lock, so calls that start while we wait fail at once.
  closed_.store(true);
  std::unique_lock lock(mu_);
  for (Waiter* w : waiters_) w->CV.notify_one();
  all_idle_.wait(lock, [&] { return idle_.size() == slots_.size(); });
  base::Result<void> result;
  for (Slot& slot : slots_) {
    auto r = DropConn(slot);
    if (!r && result) result = r;
  }
  return result;
}

base::Result<Client::Slot*> Client::Acquire(const base::Context& ctx) {
  Waiter self;
  // Registered before mu_ is taken: on a context cancelled already it runs at once.
  const base::CancelRegistration wake_on_cancel = ctx.OnCancel([&] {
    std::lock_guard lock(mu_);
    self.CV.notify_one();
  });
  std::unique_lock lock(mu_);
  if (closed_.load()) return ErrClientClosed;
  if (waiters_.empty() && !idle_.empty()) {
    Slot* slot = idle_.back();
    idle_.pop_back();
    return slot;
  }
  waiters_.push_back(&self);
  const auto deadline = ctx.Deadline();
  while (self.Granted == nullptr && !ctx.Done() && !closed_.load()) {
    if (deadline) {
      self.CV.wait_until(lock, *deadline);
    } else {
      self.CV.wait(lock);
    }
  }
  if (self.Granted != nullptr && !ctx.Done() && !closed_.load()) return self.Granted;
  if (self.Granted != nullptr) {
    ReleaseLocked(*self.Granted);  // handed over as the wait ended: the next caller takes it
  } else {
    std::erase(waiters_, &self);
  }
  if (closed_.load()) return ErrClientClosed;
  return base::Errorf("rpc: wait for a connection: %w", ctx.Err());
}

void Client::Release(Slot& slot) {
  std::lock_guard lock(mu_);
  ReleaseLocked(slot);
}

void Client::ReleaseLocked(Slot& slot) {
  if (!waiters_.empty() && !closed_.load()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->Granted = &slot;
    next->CV.notify_one();
    return;
  }
  idle_.push_back(&slot);
  all_idle_.notify_all();
}

std::chrono::nanoseconds Client::TimeoutOf(std::string_view method) const {
  const auto it = settings_.MethodTimeouts.find(method);
  return it != settings_.MethodTimeouts.end() ? it->second : settings_.CallTimeout;
}

base::Result<void> Client::CallEncoded(const base::Context& ctx, std::string_view method, ParamsSource params,
                                       const ResultSink* sink) {
  if (closed_.load()) return ErrClientClosed;
  if (method.empty()) return ErrMethodRequired;
  // The deadline is fixed before waiting for a connection, so the wait counts against it.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, TimeoutOf(method));
  const CancelOnExit release_ctx{cancel};
  auto slot = Acquire(call_ctx);
  if (!slot) return slot.error();
  const SlotLease lease(*this, **slot);

  const Attempt first = CallOnce(call_ctx, **slot, method, params, sink);
  if (first.Result || !IsConnError(first.Result.error())) return first.Result;
  (void)DropConn(**slot);
  if (call_ctx.Err() == base::ErrCanceled) {
    if (first.Result.error().Is(base::ErrCanceled)) return first.Result;
    return base::Errorf("rpc: call %s: %w", method, base::ErrCanceled);
  }
  const Attempt second = CallOnce(call_ctx, **slot, method, params, sink);
  if (second.Result) return second.Result;
  const base::Error err = second.Result.error();
  if (IsConnError(err)) (void)DropConn(**slot);
  if (!IsConnError(err) || call_ctx.Err() == base::ErrCanceled) return err;
  // The call's time ran out, whatever the last attempt's failure says of it. A dial that timed
  // out with time left found no agent to ask.
  if (call_ctx.Err() == base::ErrDeadlineExceeded || (second.Sent && IsTimeout(err))) {
    return base::Error::WithCauses(
        base::Format("rpc: call %s: %s (%s)", method, ErrAgentTimeout.Message(), err.Message()),
        {err, ErrAgentTimeout});
  }
  // Only the caller's own deadline or cancellation tells nothing about the agent.
  const bool unreachable = !second.Sent && !call_ctx.Done();
  if (LeftBy(first.Result.error(), first.Sent) || LeftBy(err, second.Sent)) {
    std::vector<base::Error> causes{err, ErrAgentStopped};
    if (unreachable) causes.push_back(ErrUnreachable);
    return base::Error::WithCauses(
        base::Format("rpc: call %s: %s (%s)", method, ErrAgentStopped.Message(), err.Message()),
        std::move(causes));
  }
  if (unreachable) return base::Error::WithCauses(err.Message(), {err, ErrUnreachable});
  return err;
}

Client::Attempt Client::CallOnce(const base::Context& ctx, Slot& slot, std::string_view method,
                                 ParamsSource params, const ResultSink* sink) {
  if (auto r = EnsureConn(ctx, slot); !r) return {r.error(), false};
  // Cancelled while waiting or dialling: the connection has not carried anything yet.
  if (ctx.Err() == base::ErrCanceled)
    return {base::Errorf("rpc: call %s: %w", method, base::ErrCanceled), false};
  const uint64_t id = next_id_.fetch_add(1) + 1;

  FrameBuffers& buf = slot.Buffers;
  buf.Out.clear();
  const uint64_t timeout_ms = TimeoutMS(ctx);
  if (params.Params == nullptr) {
    AppendRequest(buf.Out, id, method, timeout_ms);
  } else if (auto r = AppendRequest(buf.Out, id, method, timeout_ms,
                                    [&](std::string& out) { return params.Encode(out, params.Params); });
             !r) {
    return {base::Errorf("rpc: marshal params: %w", r.error()), false};
  }
  bool sent = false;
  if (auto r = Exchange(ctx, slot, method, sent); !r) {
    // The oversized payload is still in the stream: the next call must not read it as
    // its answer.
    if (sent && r.error().Is(ErrPayloadTooLarge)) (void)DropConn(slot);
    return {r.error(), sent};
  }
  if (auto r = buf.Doc.Parse(buf.In); !r) return {base::Errorf("rpc: unmarshal: %w", r.error()), true};
  const boost::json::value& doc = buf.Doc.Value();
  ResponseHead head;
  if (auto r = base::json::FromValue(doc, head); !r)
    return {base::Errorf("rpc: unmarshal: %w", r.error()), true};
  // The answer's id is not compared: whatever frame comes next is the answer.
  if (head.Error) return {head.Error->ToError(), true};
  if (sink == nullptr) return {{}, true};
  const boost::json::value* result = FindResult(doc);
  if (result == nullptr || result->is_null()) return {{}, true};
  if (base::Error e = sink->Decode(sink->Dest, *result)) {
    return {base::Errorf("rpc: unmarshal result: %w", e), true};
  }
  return {{}, true};
}

base::Result<void> Client::Exchange(const base::Context& ctx, Slot& slot, std::string_view method,
                                    bool& sent) {
  Conn& conn = *slot.Connection;
  // A cancelled caller stops waiting for the answer: shutting the socket down wakes the
  // read, and the connection is dropped because its late answer would be read as the next.
  std::atomic<bool> cut{false};
  base::Result<void> got;
  {
    const base::CancelRegistration cut_on_cancel = ctx.OnCancel([&] {
      cut.store(true);
      conn.Shutdown();
    });
    conn.SetWriteDeadline(ctx.Deadline());
    conn.SetReadDeadline(ctx.Deadline());
    if (auto r = WriteFramePayload(conn, slot.Buffers.Out); !r) {
      got = r.error();
    } else {
      sent = true;
      got = ReadFramePayload(*slot.Reader, slot.Buffers.In);
    }
  }
  if (!cut.load()) return got;
  (void)DropConn(slot);
  if (got) return got;  // the answer came in before the cut
  return base::Errorf("rpc: call %s: %w", method, base::ErrCanceled);
}

base::Result<void> Client::EnsureConn(const base::Context& ctx, Slot& slot) {
  // The agent closes a connection that stayed idle past its read deadline: one it has closed
  // is dialled again before the request goes out, so that an end of stream after a request
  // means the agent went away with it.
  if (slot.Connection && slot.Connection->PeerHungUp()) (void)DropConn(slot);
  if (slot.Connection) return {};
  auto conn = DialUnix(ctx, socket_, settings_.DialTimeout);
  if (!conn) return base::Errorf("rpc: dial %s: %w", socket_, conn.error());
  slot.Connection = std::move(*conn);
  slot.Reader = std::make_unique<BufferedReader>(*slot.Connection);
  return {};
}

base::Result<void> Client::DropConn(Slot& slot) {
  if (!slot.Connection) return {};
  slot.Reader.reset();
  auto r = slot.Connection->Close();
  slot.Connection.reset();
  return r;
}

}  // namespace vestrion::rpc
