// The JSON envelope of the agent RPC: one Request per call, one Response per answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"

namespace vestrion::rpc {

struct Request {
  uint64_t ID = 0;
  std::string Method;
  // The time the caller still waits for the answer when it sends the request, in
  // milliseconds; the agent ends the method's context then. 0 (left out, as an older caller
  // sends it): no bound but the agent's own.
  uint64_t TimeoutMS = 0;
  base::json::RawJson Params;  // the request record's JSON; left out when empty

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("id", &Request::ID), Field("method", &Request::Method),
                              Field("timeout_ms", &Request::TimeoutMS, kOmitEmpty),
                              Field("params", &Request::Params, kOmitEmpty));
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

// AnswerCode marks a method's error that the agent answers with a code of its own instead
// of "handler_error", for a failure its caller acts on (err.As<rpc::Error>()->Code there).
class AnswerCode final : public base::ErrorDetail {
 public:
  explicit AnswerCode(std::string code) : Code(std::move(code)) {}
  const std::string Code;
};

// WithAnswerCode gives err, text and causes unchanged, marked to be answered with code.
base::Error WithAnswerCode(std::string code, const base::Error& err);

// The codes of the failures that callers tell apart.
// kCodeUIDTaken: CreateAccount found the account's uid held by another user, group or home;
// nothing was made, and the same account may be created again under another uid.
inline constexpr std::string_view kCodeUIDTaken = "uid_taken";
// kCodeUnknownMethod: the agent does not serve the method (its role or build has no such
// group); nothing was done.
inline constexpr std::string_view kCodeUnknownMethod = "unknown_method";
// kCodePHPNotInstalled: the PHP version asked for is not installed on the host, and
// installing it failed; nothing of the site was changed.
inline constexpr std::string_view kCodePHPNotInstalled = "php_not_installed";
// kCodeRescanFailed: a quarantined file could not be scanned again before its restore; it
// stays in quarantine.
inline constexpr std::string_view kCodeRescanFailed = "rescan_failed";
// kCodeRestoreTargetExists: a quarantined file's restore found another file at its path and
// was not asked to overwrite it; both stay as they were.
inline constexpr std::string_view kCodeRestoreTargetExists = "restore_target_exists";
// The DNS server's refusals of a record set: one that cannot stand beside the records its
// name holds (a CNAME beside others, or at the zone's apex), one whose content the server
// cannot read, and any other it refuses.
inline constexpr std::string_view kCodeDNSRecordConflict = "dns_record_conflict";
inline constexpr std::string_view kCodeDNSBadContent = "dns_bad_content";
inline constexpr std::string_view kCodeDNSRefused = "dns_refused";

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

// IncomingRequest is a request read from a parsed frame; its params stay in the frame's
// document, so that a large request record is decoded from the one parse of its frame.
struct IncomingRequest {
  uint64_t ID = 0;
  std::string Method;
  uint64_t TimeoutMS = 0;                      // 0: the caller sent no bound
  const boost::json::value* Params = nullptr;  // null: the request has none
};

// DecodeRequest reads a parsed request frame as Unmarshal<Request> would, with the same
// errors; the params point into doc.
base::Result<IncomingRequest> DecodeRequest(const boost::json::value& doc);

namespace envelope_detail {
// The written form of the records up to where their large member begins.
void AppendRequestHead(std::string& out, uint64_t id, std::string_view method,
                       uint64_t timeout_ms);           // {"id":1,"method":"m","timeout_ms":5
void AppendResultHead(std::string& out, uint64_t id);  // {"id":1,"result":
}  // namespace envelope_detail

// AppendRequest appends the JSON of Request{.ID = id, .Method = method, .TimeoutMS =
// timeout_ms, .Params = <params>} to out, the params encoded in place by encode_params(out),
// which appends one JSON value or fails. The text is the record's own, without the params held
// apart first. On failure out keeps what it had.
template <typename EncodeParams>
base::Result<void> AppendRequest(std::string& out, uint64_t id, std::string_view method, uint64_t timeout_ms,
                                 EncodeParams&& encode_params) {
  const size_t start = out.size();
  envelope_detail::AppendRequestHead(out, id, method, timeout_ms);
  out += R"(,"params":)";
  if (auto r = encode_params(out); !r) {
    out.resize(start);
    return r;
  }
  out += '}';
  return {};
}
template <typename EncodeParams>
base::Result<void> AppendRequest(std::string& out, uint64_t id, std::string_view method,
                                 EncodeParams&& encode_params) {
  return AppendRequest(out, id, method, 0, std::forward<EncodeParams>(encode_params));
}
// AppendRequest for a request without params.
void AppendRequest(std::string& out, uint64_t id, std::string_view method, uint64_t timeout_ms = 0);

// AppendResultResponse appends the JSON of Response{.ID = id, .Result = <result>} to out, the
// result encoded in place by encode_result(out), as AppendRequest does with params.
template <typename EncodeResult>
base::Result<void> AppendResultResponse(std::string& out, uint64_t id, EncodeResult&& encode_result) {
  const size_t start = out.size();
  envelope_detail::AppendResultHead(out, id);
  if (auto r = encode_result(out); !r) {
    out.resize(start);
    return r;
  }
  out += '}';
  return {};
}

}  // namespace vestrion::rpc

// The envelope's records; their codecs are compiled once, in envelope.cpp.
#define VESTRION_RPC_ENVELOPE_RECORDS(X) \
  X(vestrion::rpc::Request) X(vestrion::rpc::Error) X(vestrion::rpc::Response)
VESTRION_RPC_ENVELOPE_RECORDS(VESTRION_JSON_EXTERN)
