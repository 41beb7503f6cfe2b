// The RPC client of the agent socket: a small pool of connections (one unless an option
// says more), each dialled on first use and again after a connection error and carrying one
// call at a time; every call bounded by a deadline and ended by its context's cancellation.
//
//   auto client = rpc::Client::Dial("/run/vestrion/agent.sock", {rpc::WithCallTimeout(10min)});
//   auto resp = (*client)->CreateAccount(ctx, req);   // Result<CreateAccountResp>
//   if (!resp) if (const auto* e = resp.error().As<rpc::Error>()) { /* e->Code */ }
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/messages_fwd.h"
#include "pkg/rpc/net.h"

namespace vestrion::rpc {

inline const base::Error ErrSocketRequired = base::Sentinel("rpc: socket path is required");
inline const base::Error ErrClientClosed = base::Sentinel("rpc: client closed");
inline const base::Error ErrMethodRequired = base::Sentinel("rpc: method name is required");
// ErrUnreachable marks a call whose last attempt never handed its request to the agent: the
// dial failed (no socket, refused, no answer to the dial) or the agent closed the connection
// before the request was written. The error's text is the attempt's own.
inline const base::Error ErrUnreachable = base::Sentinel("rpc: agent unreachable");
// ErrAgentStopped marks a call whose connection ended without an answer after the agent had
// taken its request: the agent went away (stopped, restarted, killed) in the middle of the
// method, which may have run in part, in full or not at all.
inline const base::Error ErrAgentStopped = base::Sentinel("the host agent stopped during the call");
// ErrAgentTimeout marks a call that ran out of time without the agent's answer.
inline const base::Error ErrAgentTimeout = base::Sentinel("the host agent did not answer in time");

// IsConnError reports whether err means the connection is unusable (end of stream, a
// closed connection, or any failure of the socket layer, deadlines included); a call that
// fails so is sent once more on a new connection.
bool IsConnError(const base::Error& err);

// NeverReachedAgent tells a call that never reached the agent (no connection, a closed client)
// from one the agent answered, even with an error.
bool NeverReachedAgent(const base::Error& err);

struct ClientSettings {
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds CallTimeout = std::chrono::seconds(30);
  size_t Connections = 1;
  std::map<std::string, std::chrono::nanoseconds, std::less<>> MethodTimeouts;
};
using Option = std::function<void(ClientSettings&)>;

// WithCallTimeout bounds every call of the client by d (unchecked).
Option WithCallTimeout(std::chrono::nanoseconds d);
// WithConnections lets up to n calls run at once, each on a connection of its own (n < 1: 1).
Option WithConnections(size_t n);
// WithMethodTimeout bounds the calls of one method by d instead of the call timeout.
Option WithMethodTimeout(std::string method, std::chrono::nanoseconds d);

class Client {
 public:
  // Dial makes a client for the socket at path; it does not connect.
  static base::Result<std::unique_ptr<Client>> Dial(std::string socket,
                                                    std::initializer_list<Option> opts = {});
  static base::Result<std::unique_ptr<Client>> Dial(std::string socket, const std::vector<Option>& opts);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Call sends method with params (nullptr: none) and decodes the answer's result into
  // result, which is left as it was when the answer carries none. An error answered by the
  // agent comes back with an rpc::Error detail.
  //
  // The call waits for a free connection in order of arrival, within its deadline. Cancelling
  // ctx ends the call at once, waiting or under way (base::ErrCanceled); a connection whose
  // exchange was cut short is closed and the next call dials a fresh one. The request tells
  // the agent how long the call still waits for it, so the method's context ends with the
  // call. A call left by the agent without an answer fails with ErrAgentStopped among its
  // causes, one whose time ran out with ErrAgentTimeout.
  template <typename P, typename R>
  base::Result<void> Call(const base::Context& ctx, std::string_view method, const P& params, R& result) {
    ResultSink sink{&result, &DecodeInto<R>};
    return CallEncoded(ctx, method, SourceOf(params), &sink);
  }
  // Call without a result destination.
  template <typename P>
  base::Result<void> Call(const base::Context& ctx, std::string_view method, const P& params) {
    return CallEncoded(ctx, method, SourceOf(params), nullptr);
  }

  // Close drops the connections after the calls in progress; calls waiting for a connection
  // and later calls fail with ErrClientClosed. It returns the first error of closing a
  // connection, if there was one.
  base::Result<void> Close();

  // One typed operation per agent method that a client sends (see methods.inc).
#define VESTRION_RPC_METHOD(group, Name, Req, Resp, notes) \
  base::Result<Resp> Name(const base::Context& ctx, const Req& req);
#define VESTRION_RPC_TOOL_METHOD(group, Name, Req, Resp, notes) \
  base::Result<Resp> Name(const base::Context& ctx, const Req& req);
#define VESTRION_RPC_METHOD_NOREQ(group, Name, Resp, notes) base::Result<Resp> Name(const base::Context& ctx);
#include "pkg/rpc/methods.inc"

 private:
  // ResultSink decodes the answer's result into a destination of any record type.
  struct ResultSink {
    void* Dest;
    base::Error (*Decode)(void* dest, const boost::json::value& v);
  };
  // ParamsSource encodes the params of a call into its request frame, each attempt anew,
  // so a large record is written once, where the frame is built. A failed encoding is
  // reported by the attempt that would have sent it.
  struct ParamsSource {
    const void* Params;  // null: the call has none
    base::Result<void> (*Encode)(std::string& out, const void* params);
  };

  // Slot is one connection of the pool; a call owns it from Acquire to Release, and nothing
  // else touches it meanwhile.
  struct Slot {
    std::unique_ptr<Conn> Connection;
    std::unique_ptr<BufferedReader> Reader;  // reads conn; dropped before it
    FrameBuffers Buffers;                    // outlive the connection: the next one reuses them
  };
  // Waiter is a call waiting for a slot; Release hands a slot to the longest waiting call.
  struct Waiter {
    Slot* Granted = nullptr;
    std::condition_variable CV;
  };
  // Attempt is the outcome of one attempt and whether its request was written whole.
  struct Attempt {
    base::Result<void> Result;
    bool Sent = false;
  };
  class SlotLease;

  Client(std::string socket, ClientSettings settings);

  template <typename R>
  static base::Error DecodeInto(void* dest, const boost::json::value& v) {
    auto r = base::json::FromValue(v, *static_cast<R*>(dest));
    return r ? base::Error() : r.error();
  }
  template <typename P>
  static base::Result<void> EncodeInto(std::string& out, const void* params) {
    return base::json::MarshalAppend(out, *static_cast<const P*>(params));
  }
  template <typename P>
  static ParamsSource SourceOf(const P& params) {
    if constexpr (std::is_same_v<P, std::nullptr_t>) {
      return {nullptr, nullptr};
    } else {
      return {&params, &EncodeInto<P>};
    }
  }

  // Invoke is the body of every typed operation.
  template <typename Resp, typename Req>
  base::Result<Resp> Invoke(const base::Context& ctx, std::string_view method, const Req& req) {
    Resp resp{};
    if (auto r = Call(ctx, method, req, resp); !r) return r.error();
    return resp;
  }

  base::Result<void> CallEncoded(const base::Context& ctx, std::string_view method, ParamsSource params,
                                 const ResultSink* sink);
  Attempt CallOnce(const base::Context& ctx, Slot& slot, std::string_view method, ParamsSource params,
                   const ResultSink* sink);
  // Exchange writes the request frame built in slot.Buffers.Out and reads the answer's
  // payload into slot.Buffers.In.
  base::Result<void> Exchange(const base::Context& ctx, Slot& slot, std::string_view method, bool& sent);
  base::Result<void> EnsureConn(const base::Context& ctx, Slot& slot);
  static base::Result<void> DropConn(Slot& slot);
  std::chrono::nanoseconds TimeoutOf(std::string_view method) const;

  base::Result<Slot*> Acquire(const base::Context& ctx);
  void Release(Slot& slot);
  void ReleaseLocked(Slot& slot);

  const std::string socket_;
  const ClientSettings settings_;
  std::atomic<bool> closed_{false};   // set once by Close, read without mu_
  std::atomic<uint64_t> next_id_{0};  // the last request id used
  std::vector<Slot> slots_;           // fixed at construction

  std::mutex mu_;  // guards idle_ and waiters_
  std::condition_variable all_idle_;
  std::vector<Slot*> idle_;  // most recently used last, so warm connections serve first
  std::deque<Waiter*> waiters_;
};

}  // namespace vestrion::rpc
