// The shape of a panel API handler: it reads the request and returns its answer or an
// error, and Serve turns it into the multiplexer's Handler.
//
//   base::Result<handler::Answer> GetPackage(const PackageRoutes& d, httpserver::Request& r) {
//     const auto id = PathID(r);
//     if (!id) return id.error();
//     auto pkg = d.Packages.GetPackage(r.Context(), *id);
//     if (!pkg) return handler::NotFoundAs(pkg.error(), "package not found");
//     return handler::JSON(200, *pkg);
//   }
//   mux.Handle("GET /api/packages/{id}", handler::Serve(routes, GetPackage));
//
// An error answers as it says when it is an API error (APIError, Relabel, When, NotFoundAs),
// else with the row of ErrorTable it matches, else 500 "internal" with its text.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/internal/http/server/http.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"

namespace vestrion::handler {

// Answer is a handler's success: a status, a JSON body or none, and the headers the route
// sets beside the ones every answer gets.
class Answer {
 public:
  // Text is an encoded JSON body; answers share it without copying.
  using Text = std::shared_ptr<const std::string>;

  // JSON answers status with value as JSON; a value that does not encode answers a
  // plain-text 500 when written.
  template <typename T>
  static Answer JSON(int status, const T& value) {
    auto text = base::json::Marshal(value);
    if (!text) return Answer(status, base::Result<Text>(text.error()));
    return Answer(status, base::Result<Text>(std::make_shared<const std::string>(std::move(*text))));
  }
  // Encoded answers status with JSON text encoded before: a large answer kept for more
  // callers goes out from the one buffer, however many connections send it at once.
  static Answer Encoded(int status, Text text) { return Answer(status, base::Result<Text>(std::move(text))); }
  // Empty answers status without a body (204, or a 200 with nothing to say).
  static Answer Empty(int status) { return Answer(status, std::nullopt); }

  // SetHeader replaces every field of name when written; AddHeader adds one more.
  Answer& SetHeader(std::string_view name, std::string value);
  Answer& AddHeader(std::string_view name, std::string value);

  int Status() const { return status_; }
  // Body is the encoded JSON, absent for an empty answer.
  const std::optional<base::Result<Text>>& Body() const { return body_; }

  // Write sends the answer: its headers first, then the status and the body.
  void Write(httpserver::ResponseWriter& w) const;

 private:
  struct HeaderField {
    std::string Name;
    std::string Value;
    bool Add = false;
  };
  Answer(int status, std::optional<base::Result<Text>> body) : status_(status), body_(std::move(body)) {}

  int status_;
  std::optional<base::Result<Text>> body_;
  std::vector<HeaderField> headers_;
};

template <typename T>
Answer JSON(int status, const T& value) {
  return Answer::JSON(status, value);
}
inline Answer NoContent() {
  return Answer::Empty(204);
}

// --- Errors as answers ----------------------------------------------------------------

// APIErrorDetail marks the link of an error chain that says how the error is answered.
class APIErrorDetail final : public base::ErrorDetail {
 public:
  APIErrorDetail(int status, std::string code, std::string message)
      : Status(status), Code(std::move(code)), Message(std::move(message)) {}
  int Status;
  std::string Code;
  std::string Message;
};

// APIError is a refusal answered as status, code and message.
base::Error APIError(int status, std::string_view code, std::string message);
// Relabel answers err, whatever it is, as status and code with err's own text; err stays
// reachable as the cause.
base::Error Relabel(const base::Error& err, int status, std::string_view code);
// When answers err as the API error `as` when err is (or wraps) sentinel, or when matches
// holds for it; any other error comes back unchanged. err stays reachable as the cause.
base::Error When(const base::Error& err, const base::Error& sentinel, const base::Error& as);
base::Error When(const base::Error& err, bool (*matches)(const base::Error&), const base::Error& as);
// NotFoundAs answers the store's "not found" as 404 "not_found" with message.
base::Error NotFoundAs(const base::Error& err, std::string_view message);

// RequireJSONBody refuses 415 "unsupported_media_type" unless the request declares a JSON
// body: a cross-site form can send text/plain or form bodies, never JSON.
base::Result<void> RequireJSONBody(const httpserver::Request& r);

// ErrorRule is one row of the table: the errors it matches and how they are answered.
struct ErrorRule {
  std::string_view Name;  // what the row matches, for readers and test names
  bool (*Matches)(const base::Error&);
  int Status;
  std::string_view Code;
  std::string_view Message;  // empty: the error's own text
};
// ErrorTable is every row, in the order they are tried; the first match answers.
std::span<const ErrorRule> ErrorTable();

// Problem is what an error answers.
struct Problem {
  int Status = 500;
  std::string Code;
  std::string Message;
  friend bool operator==(const Problem&, const Problem&) = default;
};
// ProblemOf says how err is answered: its API error, else its row of the table, else
// 500 "internal" with its text.
Problem ProblemOf(const base::Error& err);

// --- The adapter ------------------------------------------------------------------------

// Respond writes a handler's result: the answer, or the error envelope of ProblemOf.
void Respond(httpserver::ResponseWriter& w, const base::Result<Answer>& result);

// Func is a handler of a route group whose dependencies are Deps.
template <typename Deps>
using Func = base::Result<Answer> (*)(const Deps&, httpserver::Request&);

// Serve makes the multiplexer's Handler of fn over the route group's dependencies, which
// it keeps a copy of.
template <typename Deps>
httpserver::Handler Serve(const Deps& deps, Func<Deps> fn) {
  return [deps, fn](httpserver::ResponseWriter& w, httpserver::Request& r) { Respond(w, fn(deps, r)); };
}

}  // namespace vestrion::handler
