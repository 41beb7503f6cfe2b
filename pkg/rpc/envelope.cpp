/*
 * Turns agent RPC errors into base errors and reads and writes the JSON frames that carry calls.
 * On the way in, the small fields are decoded into a record while the params are only located, so
 * a large one is not copied. On the way out, a head is written as an unclosed object; the caller
 * appends the large member, if there is one, and the closing brace.
 */
#include "pkg/rpc/envelope.h"

#include <boost/json/value.hpp>
#include <memory>
#include <utility>

#include "pkg/base/json_codec.h"

namespace vestrion::rpc {

std::string Error::Text() const {
  return base::Format("%s: %s", Code, Message);
}

base::Error Error::ToError() const {
  // The detail is a copy of this answer, so the returned error does not depend on this object's
  // lifetime.
  return base::Error::WithCauses(Text(), {}, std::make_shared<const Error>(*this));
}

base::Error WithAnswerCode(std::string code, const base::Error& err) {
  return base::Error::WithCauses(err.Message(), {err}, std::make_shared<const AnswerCode>(std::move(code)));
}

namespace {

// RequestHead is the part of a request that DecodeRequest reads as a record: the keys and
// their checks are Request's.
struct RequestHead {
  uint64_t ID = 0;
  std::string Method;
  uint64_t TimeoutMS = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &RequestHead::ID), Field("method", &RequestHead::Method),
                              Field("timeout_ms", &RequestHead::TimeoutMS, base::json::kOmitEmpty));
  }
};

// FindParams finds the request's "params" the way record decoding matches keys; null reads
// as none, as it leaves Request's raw params empty.
const boost::json::value* FindParams(const boost::json::value& doc) {
  if (!doc.is_object()) return nullptr;
  const auto& obj = doc.get_object();
  const boost::json::value* params = obj.if_contains("params");
  // An exact key wins even when its value is null: {"params":null,"PARAMS":{}} yields no params.
  if (params == nullptr) params = base::json::detail::FindKeyFolded(obj, "params");
  if (params == nullptr || params->is_null()) return nullptr;
  return params;
}

}  // namespace

base::Result<IncomingRequest> DecodeRequest(const boost::json::value& doc) {
  RequestHead head;
  if (auto r = base::json::FromValue(doc, head); !r) return r.error();
  // Params borrows from doc, which must outlive the returned request.
  return IncomingRequest{.ID = head.ID,
                         .Method = std::move(head.Method),
                         .TimeoutMS = head.TimeoutMS,
                         .Params = FindParams(doc)};
}

namespace envelope_detail {

void AppendRequestHead(std::string& out, uint64_t id, std::string_view method, uint64_t timeout_ms) {
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Key("method");
  w.String(method);
  // Zero is left out, matching kOmitEmpty in the record: id 7, method "m" gives
  // {"id":7,"method":"m" with the brace still open.
  if (timeout_ms == 0) return;
  w.Key("timeout_ms");
  w.Uint(timeout_ms);
}

// Stops right after the key, so exactly one JSON value and then '}' must follow.
void AppendResultHead(std::string& out, uint64_t id) {
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Key("result");
}

}  // namespace envelope_detail

void AppendRequest(std::string& out, uint64_t id, std::string_view method, uint64_t timeout_ms) {
  envelope_detail::AppendRequestHead(out, id, method, timeout_ms);
  out += '}';
}

}  // namespace vestrion::rpc

VESTRION_RPC_ENVELOPE_RECORDS(VESTRION_JSON_INSTANTIATE)
