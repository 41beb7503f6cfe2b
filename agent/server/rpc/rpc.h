// The agent's RPC socket: the method table, the typed registration of handler groups, and
// the server that admits only the panel user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/catalogue.h"
#include "pkg/rpc/envelope.h"

namespace vestrion::agent {

// Answer is a method's result before encoding: the dispatcher encodes it, so that a value
// JSON cannot hold is answered "encode_error" rather than lost.
class Answer {
 public:
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Answer>)
      Answer(T value)  // NOLINT(google-explicit-constructor)
      : encode_([v = std::move(value)](std::string& out) { return base::json::MarshalAppend(out, v); }) {}

  base::Result<std::string> Encode() const {
    std::string out;
    if (auto r = encode_(out); !r) return r.error();
    return out;
  }
  // EncodeTo appends the answer's JSON to out; on failure out keeps what it had.
  base::Result<void> EncodeTo(std::string& out) const { return encode_(out); }

 private:
  std::function<base::Result<void>(std::string& out)> encode_;
};

// MethodHandler serves one method: the request's context (see Serve) and its params as raw
// JSON (empty when the request has none) in, an answer or an error out.
using MethodHandler = std::function<base::Result<Answer>(const base::Context& ctx, std::string_view params)>;

// Params is a request's params as a handler receives them: the value parsed with the
// request's frame, or the text of a request built in memory.
struct Params {
  const boost::json::value* Value = nullptr;  // when set, Text is not read
  std::string_view Text;                      // empty (and no Value): the request has none

  // DecodeInto decodes the params into out as Unmarshal would decode their text.
  template <typename T>
  base::Result<void> DecodeInto(T& out) const {
    if (Value != nullptr) return base::json::FromValue(*Value, out);
    return base::json::UnmarshalInto(Text, out);
  }
};

// IgnoreParams registers a handler that reads nothing of its request: whatever params come,
// malformed or none, it receives an empty request record.
struct IgnoreParams {};

namespace rpc_detail {

// HandlerShape takes a typed handler apart: a member function of its group's class that
// answers a context and a request record (none for a method without one) with a response.
template <typename F>
struct HandlerShape {
  static constexpr bool kValid = false;
  using Request = void;
  using Response = void;
};
template <typename C, typename Resp, typename Req>
struct HandlerShape<base::Result<Resp> (C::*)(const base::Context&, const Req&)> {
  static constexpr bool kValid = true;
  using Request = Req;
  using Response = Resp;
};
template <typename C, typename Resp>
struct HandlerShape<base::Result<Resp> (C::*)(const base::Context&)> {
  static constexpr bool kValid = true;
  using Request = void;
  using Response = Resp;
};
template <typename C, typename Resp, typename Req>
struct HandlerShape<base::Result<Resp> (C::*)(const base::Context&, const Req&) const>
    : HandlerShape<base::Result<Resp> (C::*)(const base::Context&, const Req&)> {};
template <typename C, typename Resp>
struct HandlerShape<base::Result<Resp> (C::*)(const base::Context&) const>
    : HandlerShape<base::Result<Resp> (C::*)(const base::Context&)> {};

// NoMethod stands in for the method of a handler that matches none, so that a failed check
// reports itself alone.
struct NoMethod {
  static constexpr std::string_view kName{};
  using Group = void;
  using Req = void;
  using Resp = void;
};

// MethodOfHandler finds the handler's method in the catalogue by its request record, or by
// its response record when it takes none.
template <typename Shape>
struct MethodOfHandler {
  using Key = std::conditional_t<std::is_void_v<typename Shape::Request>, typename Shape::Response,
                                 typename Shape::Request>;
  static constexpr bool kKnown = rpc::MethodOf<Key>::kKnown;
  using type = typename std::conditional_t<kKnown, rpc::MethodOf<Key>, std::type_identity<NoMethod>>::type;
};

// CheckHandler states why a handler cannot serve the method its records lead to; it is
// true when it can.
template <auto Fn, typename G>
consteval bool CheckHandler() {
  using Shape = HandlerShape<decltype(Fn)>;
  static_assert(Shape::kValid,
                "an agent handler is a member function of its group's class: "
                "base::Result<rpc::XResp> X(const base::Context&, const rpc::XReq&), "
                "or X(const base::Context&) for a method without request record");
  constexpr bool kNamesGroup = requires {
    typename G::Group;
  };
  static_assert(kNamesGroup,
                "a handler group's class names its group of pkg/rpc/methods.inc: "
                "using Group = rpc::group::X;");
  if constexpr (Shape::kValid && kNamesGroup) {
    using Lookup = MethodOfHandler<Shape>;
    using M = typename Lookup::type;
    static_assert(Lookup::kKnown,
                  "the handler's request record (its response record, when it takes none) belongs to no "
                  "method of pkg/rpc/methods.inc");
    static_assert(!Lookup::kKnown || std::is_same_v<typename Shape::Request, typename M::Req>,
                  "the handler's request record is not the one pkg/rpc/methods.inc gives its method");
    static_assert(!Lookup::kKnown || std::is_same_v<typename Shape::Response, typename M::Resp>,
                  "the handler's response record is not the one pkg/rpc/methods.inc gives its method");
    static_assert(!Lookup::kKnown || std::is_same_v<typename G::Group, typename M::Group>,
                  "the handler's method belongs to another group in pkg/rpc/methods.inc than its class's "
                  "Group");
    return Lookup::kKnown && std::is_same_v<typename Shape::Request, typename M::Req> &&
           std::is_same_v<typename Shape::Response, typename M::Resp> &&
           std::is_same_v<typename G::Group, typename M::Group>;
  }
  return false;
}

template <auto Fn>
using MethodOf = typename MethodOfHandler<HandlerShape<decltype(Fn)>>::type;

}  // namespace rpc_detail

// Dispatcher is the method table. Handler groups fill it while the agent starts; once the
// server runs it is only read.
class Dispatcher {
 public:
  // logger receives unexpected handler aborts; none: they are not logged.
  explicit Dispatcher(std::optional<base::Logger> logger) : logger_(std::move(logger)) {}

  // Add registers handler under the exact method name; a later entry replaces an earlier one.
  // Handler groups use Register instead.
  void Add(std::string method, MethodHandler handler);

  // Register adds the typed handler Fn of group (which must outlive the dispatcher's use)
  // under the name of its method: the method of pkg/rpc/methods.inc whose request record
  // Fn takes, or whose response record it answers when it takes none. A handler whose
  // records or group differ from the catalogue's does not compile. Params that do not decode
  // into the request record are answered "<op>: bad params: <cause>"; the response record is
  // encoded here, so handlers see and return records only.
  //
  //   d.Register<&accounts::Handlers::CreateAccount>(*this, "create");
  template <auto Fn, typename G>
  void Register(G& group, std::string_view op) {
    if constexpr (rpc_detail::CheckHandler<Fn, G>()) {
      using M = rpc_detail::MethodOf<Fn>;
      static_assert(!std::is_void_v<typename M::Req>,
                    "a method without request record has no params to decode");
      AddHandler(std::string(M::kName),
                 [&group, op = std::string(op)](const base::Context& ctx,
                                                const Params& params) -> base::Result<Answer> {
                   typename M::Req req{};
                   if (auto r = params.DecodeInto(req); !r)
                     return base::Errorf("%s: bad params: %w", op, r.error());
                   return Encode((group.*Fn)(ctx, req));
                 });
    }
  }
  // Register for a handler without request record, or one that ignores its params.
  template <auto Fn, typename G>
  void Register(G& group, IgnoreParams /*unused*/ = {}) {
    if constexpr (rpc_detail::CheckHandler<Fn, G>()) {
      using M = rpc_detail::MethodOf<Fn>;
      AddHandler(std::string(M::kName),
                 [&group](const base::Context& ctx, const Params& /*unused*/) -> base::Result<Answer> {
                   if constexpr (std::is_void_v<typename M::Req>) {
                     return Encode((group.*Fn)(ctx));
                   } else {
                     return Encode((group.*Fn)(ctx, typename M::Req{}));
                   }
                 });
    }
  }

  std::vector<std::string> Methods() const;
  // Dispatch answers one request and never fails: unknown methods, handler errors, results
  // that do not encode and handler exceptions become error answers.
  rpc::Response Dispatch(const base::Context& ctx, const rpc::Request& req) const;
  // DispatchTo answers a request read from a frame as Dispatch does, and appends the answer's
  // JSON, the whole response, to out: the result is encoded where the frame is built.
  void DispatchTo(const base::Context& ctx, const rpc::IncomingRequest& req, std::string& out) const;

 private:
  // Handler is the form in which the table keeps a method.
  using Handler = std::function<base::Result<Answer>(const base::Context& ctx, const Params& params)>;

  void AddHandler(std::string method, Handler handler);
  // Run calls the method's handler and hands its answer to deliver, which encodes it; it
  // returns the error to answer instead, if there is one.
  template <typename Deliver>
  std::optional<rpc::Error> Run(const base::Context& ctx, std::string_view method, const Params& params,
                                Deliver&& deliver) const;

  template <typename Resp>
  static base::Result<Answer> Encode(base::Result<Resp> resp) {
    if (!resp) return resp.error();
    return Answer(std::move(*resp));
  }

  std::map<std::string, Handler, std::less<>> methods_;
  std::optional<base::Logger> logger_;
};

struct ServerConfig {
  std::string SocketPath;
  uint32_t AllowedUID = 0;  // the only peer uid admitted (root too is refused otherwise)
  uint32_t AllowedGID = 0;  // group of the socket file; 0 keeps it as created
  mode_t SocketMode = 0;    // 0 means 0660
  std::optional<base::Logger> Logger;
  base::Duration ReadDeadline{};   // per request frame; 0 means 30 seconds
  base::Duration WriteDeadline{};  // per response frame; 0 means 30 seconds
};

// Serve prepares the socket and serves until stop is cancelled. Each connection runs on its
// own thread with its requests one after another. A method's context ends at stop, when the
// caller hangs up before the answer, and at the deadline the request carries (the time its
// caller waits), so a long method can end in time to answer why. At stop the listener closes and open
// connections are shut down (an answer still being computed is not sent); Serve returns
// once their threads have ended.
base::Result<void> Serve(const base::Context& stop, const Dispatcher& dispatcher, const ServerConfig& cfg);

}  // namespace vestrion::agent
