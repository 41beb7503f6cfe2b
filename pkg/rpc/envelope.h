// The JSON envelope of the agent RPC: one Request per call, one Response per answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace vestrion::rpc {

struct Request {
  uint64_t ID = 0;
  std::string Method;
  base::json::RawJson Params;  // the request record's JSON; left out when empty

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Request::ID), Field("method", &Request::Method),
                              Field("params", &Request::Params, base::json::kOmitEmpty));
  }
};

// Error is what the agent answers when a method fails. It is also the detail of the
// base::Error that a call returns for it, so callers test codes with err.As<rpc::Error>().
class Error final : public base::ErrorDetail {
 public:
  Error() = default;
  Error(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}

  // "<code>: <message>"
  std::string Text() const;
  // ToError makes the error value that carries this answer.
  base::Error ToError() const;

  std::string Code;
  std::string Message;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("code", &Error::Code), Field("message", &Error::Message));
  }
};

struct Response {
  uint64_t ID = 0;
  base::json::RawJson Result;       // the response record's JSON; left out when empty
  std::optional<rpc::Error> Error;  // left out when absent

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Response::ID),
                              Field("result", &Response::Result, base::json::kOmitEmpty),
                              Field("error", &Response::Error, base::json::kOmitEmpty));
  }
};

}  // namespace vestrion::rpc

// The envelope's records; their codecs are compiled once, in envelope.cpp.
#define VESTRION_RPC_ENVELOPE_RECORDS(X) \
  X(vestrion::rpc::Request) X(vestrion::rpc::Error) X(vestrion::rpc::Response)
VESTRION_RPC_ENVELOPE_RECORDS(VESTRION_JSON_EXTERN)
