/*
 * Turns what a handler returns into an HTTP response. APIError, Relabel and When attach a status,
 * code and message to an error through Answering, which keeps the original error, if there is one,
 * as the cause. Respond then writes a success with Answer::Write, or asks ProblemOf how the error
 * is answered and writes that as JSON.
 */
#include "panel/internal/http/handler/handler.h"

#include <memory>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/json.h"

namespace vestrion::handler {
namespace {

// Answering makes the error that carries detail, with cause (when set) reachable below it.
base::Error Answering(const base::Error& cause, int status, std::string_view code, std::string message) {
  // message is copied into the detail here and moved from only in the return below, so the order
  // of the two matters.
  auto detail = std::make_shared<const APIErrorDetail>(status, std::string(code), message);
  std::vector<base::Error> causes;
  // APIError passes an empty error, which tests false and so leaves the list of causes empty.
  if (cause) causes.push_back(cause);
  return base::Error::WithCauses(std::move(message), std::move(causes), std::move(detail));
}

base::Error Rewrite(const base::Error& err, const base::Error& as) {
  const auto* api = as.As<APIErrorDetail>();
  if (api == nullptr) return as;  // not an API error: nothing to say about how it answers
  return Answering(err, api->Status, api->Code, api->Message);
}

}  // namespace

Answer& Answer::SetHeader(std::string_view name, std::string value) {
  headers_.push_back(HeaderField{.Name = std::string(name), .Value = std::move(value), .Add = false});
  return *this;
}

Answer& Answer::AddHeader(std::string_view name, std::string value) {
  headers_.push_back(HeaderField{.Name = std::string(name), .Value = std::move(value), .Add = true});
  return *this;
}

void Answer::Write(httpserver::ResponseWriter& w) const {
  // Replayed in the order of the calls, so a SetHeader after an AddHeader of the same name drops
  // the added field.
  for (const HeaderField& h : headers_) {
    if (h.Add) {
      w.Header().Add(h.Name, h.Value);
    } else {
      w.Header().Set(h.Name, h.Value);
    }
  }
  if (!body_) {
    w.WriteHeader(status_);
    return;
  }
  // The value could not be encoded: the status asked for is dropped and 500 sent.
  if (!*body_) {
    httpserver::Error(w, body_->error().Message(), 500);
    return;
  }
  httpserver::WriteJSONText(w, status_, ***body_);
}

base::Error APIError(int status, std::string_view code, std::string message) {
  return Answering(base::Error(), status, code, std::move(message));
}

base::Error Relabel(const base::Error& err, int status, std::string_view code) {
  return Answering(err, status, code, err.Message());
}

base::Error When(const base::Error& err, const base::Error& sentinel, const base::Error& as) {
  return err.Is(sentinel) ? Rewrite(err, as) : err;
}

base::Error When(const base::Error& err, bool (*matches)(const base::Error&), const base::Error& as) {
  return matches(err) ? Rewrite(err, as) : err;
}

base::Result<void> RequireJSONBody(const httpserver::Request& r) {
  if (middleware::IsJSONContentType(r.Header().Get("Content-Type"))) return {};
  return APIError(415, "unsupported_media_type", std::string(middleware::kNotJSONBody));
}

Problem ProblemOf(const base::Error& err) {
  // Must come before the table: an error relabelled as 500 may still wrap, say, ErrNotFound, and
  // the table would answer it as 404.
  if (const auto* api = err.As<APIErrorDetail>()) {
    return Problem{.Status = api->Status, .Code = api->Code, .Message = api->Message};
  }
  for (const ErrorRule& rule : ErrorTable()) {
    if (!rule.Matches(err)) continue;
    // A row without a message passes on the error's whole text, prefixes included.
    return Problem{.Status = rule.Status,
                   .Code = std::string(rule.Code),
                   .Message = rule.Message.empty() ? err.Message() : std::string(rule.Message)};
  }
  return Problem{.Status = 500, .Code = "internal", .Message = err.Message()};
}

void Respond(httpserver::ResponseWriter& w, const base::Result<Answer>& result) {
  if (result) {
    result->Write(w);
    return;
  }
  const Problem p = ProblemOf(result.error());
  httpserver::WriteJSONError(w, p.Status, p.Code, p.Message);
}

}  // namespace vestrion::handler
