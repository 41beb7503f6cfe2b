// The agent's RPC socket: the method table and the server that admits only the panel user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/envelope.h"

namespace vestrion::agent {

// Answer is a method's result before encoding: the dispatcher encodes it, so that a value
// JSON cannot hold is answered "encode_error" rather than lost.
class Answer {
 public:
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Answer>)
      Answer(T value)  // NOLINT(google-explicit-constructor)
      : encode_([v = std::move(value)] { return base::json::Marshal(v); }) {}

  base::Result<std::string> Encode() const { return encode_(); }

 private:
  std::function<base::Result<std::string>()> encode_;
};

// MethodHandler serves one method: the agent's stop context and the request's params as raw
// JSON (empty when the request has none) in, an answer or an error out.
using MethodHandler = std::function<base::Result<Answer>(const base::Context& ctx, std::string_view params)>;

// Dispatcher is the method table. Handler groups fill it while the agent starts; once the
// server runs it is only read.
class Dispatcher {
 public:
  // logger receives unexpected handler aborts; none: they are not logged.
  explicit Dispatcher(std::optional<base::Logger> logger) : logger_(std::move(logger)) {}

  // Add registers handler under the exact method name; a later entry replaces an earlier one.
  void Add(std::string method, MethodHandler handler);
  std::vector<std::string> Methods() const;
  // Dispatch answers one request and never fails: unknown methods, handler errors, results
  // that do not encode and handler exceptions become error answers.
  rpc::Response Dispatch(const base::Context& ctx, const rpc::Request& req) const;

 private:
  std::map<std::string, MethodHandler, std::less<>> methods_;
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
// own thread with its requests one after another. At stop the listener closes and open
// connections are shut down (an answer still being computed is not sent); Serve returns
// once their threads have ended.
base::Result<void> Serve(const base::Context& stop, const Dispatcher& dispatcher, const ServerConfig& cfg);

// FormatLocalRFC3339Nano writes t in the host's local zone ("Z" when it is UTC), with the
// fraction's trailing zeros dropped.
std::string FormatLocalRFC3339Nano(base::Time t);

}  // namespace vestrion::agent
