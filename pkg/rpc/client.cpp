#include "pkg/rpc/client.h"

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

// CancelOnExit releases a derived context when the call returns, after mu_ is unlocked.
struct CancelOnExit {
  explicit CancelOnExit(base::CancelFunc f) : cancel(std::move(f)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { cancel(); }
  base::CancelFunc cancel;
};

}  // namespace

bool IsConnError(const base::Error& err) {
  return err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF) || err.Is(ErrNetClosed) ||
         err.As<NetError>() != nullptr;
}

Option WithCallTimeout(std::chrono::nanoseconds d) {
  return [d](ClientSettings& s) { s.call_timeout = d; };
}

base::Result<std::unique_ptr<Client>> Client::Dial(std::string socket, std::initializer_list<Option> opts) {
  if (socket.empty()) return ErrSocketRequired;
  ClientSettings settings;
  for (const Option& opt : opts) {
    if (opt) opt(settings);
  }
  return std::unique_ptr<Client>(new Client(std::move(socket), settings));  // NOLINT: private constructor
}

Client::Client(std::string socket, ClientSettings settings)
    : socket_(std::move(socket)), settings_(settings) {}

Client::~Client() = default;

base::Result<void> Client::Close() {
  // The flag goes up before the lock, so calls that start while we wait fail at once.
  closed_.store(true);
  std::lock_guard lock(mu_);
  return DropConnLocked();
}

base::Result<void> Client::CallEncoded(const base::Context& ctx, std::string_view method,
                                       const EncodedParams& params, const ResultSink* sink) {
  if (closed_.load()) return ErrClientClosed;
  if (method.empty()) return ErrMethodRequired;
  // The deadline is fixed before waiting for the lock, so the wait counts against it.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, settings_.call_timeout);
  const CancelOnExit release{cancel};
  std::lock_guard lock(mu_);
  auto first = CallOnceLocked(call_ctx, method, params, sink);
  if (first || !IsConnError(first.error())) return first;
  (void)DropConnLocked();
  return CallOnceLocked(call_ctx, method, params, sink);
}

base::Result<void> Client::CallOnceLocked(const base::Context& ctx, std::string_view method,
                                          const EncodedParams& params, const ResultSink* sink) {
  if (auto r = EnsureConnLocked(ctx); !r) return r.error();
  const uint64_t id = ++next_id_;
  if (params && !*params) return base::Errorf("rpc: marshal params: %w", params->error());

  Request req{.ID = id, .Method = std::string(method), .Params = {}};
  if (params) req.Params.text = **params;
  conn_->SetWriteDeadline(ctx.Deadline());
  conn_->SetReadDeadline(ctx.Deadline());
  if (auto r = WriteFrame(*conn_, req); !r) return r.error();

  auto payload = ReadFramePayload(*rd_);
  if (!payload) {
    // The oversized payload is still in the stream: the next call must not read it as
    // its answer.
    if (payload.error().Is(ErrPayloadTooLarge)) (void)DropConnLocked();
    return payload.error();
  }
  auto doc = base::json::Parse(*payload);
  if (!doc) return base::Errorf("rpc: unmarshal: %w", doc.error());
  ResponseHead head;
  if (auto r = base::json::FromValue(*doc, head); !r) return base::Errorf("rpc: unmarshal: %w", r.error());
  // The answer's id is not compared: whatever frame comes next is the answer.
  if (head.Error) return head.Error->ToError();
  if (sink == nullptr) return {};
  const boost::json::value* result = FindResult(*doc);
  if (result == nullptr || result->is_null()) return {};
  if (base::Error e = sink->decode(sink->dest, *result)) return base::Errorf("rpc: unmarshal result: %w", e);
  return {};
}

base::Result<void> Client::EnsureConnLocked(const base::Context& ctx) {
  if (conn_) return {};
  auto conn = DialUnix(ctx, socket_, settings_.dial_timeout);
  if (!conn) return base::Errorf("rpc: dial %s: %w", socket_, conn.error());
  conn_ = std::move(*conn);
  rd_ = std::make_unique<BufferedReader>(*conn_);
  return {};
}

base::Result<void> Client::DropConnLocked() {
  if (!conn_) return {};
  rd_.reset();
  auto r = conn_->Close();
  conn_.reset();
  return r;
}

}  // namespace vestrion::rpc
