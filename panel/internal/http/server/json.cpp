/*
 * Writes JSON answers: WriteJSONError fills an envelope, WriteJSON encodes it and hands the result
 * to WriteJSONEncoded, which sends it through WriteJSONText or turns a failure into a plain-text
 * 500.
 */
#include "panel/internal/http/server/json.h"

#include "pkg/base/json_codec.h"

namespace vestrion::httpserver {
namespace {

struct ErrorBody {
  std::string Code;
  std::string Message;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("code", &ErrorBody::Code), Field("message", &ErrorBody::Message));
  }
};

struct ErrorEnvelope {
  ErrorBody Error;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("error", &ErrorEnvelope::Error));
  }
};

}  // namespace

void WriteJSONEncoded(ResponseWriter& w, int status, const base::Result<std::string>& encoded) {
  if (!encoded) {
    // Nothing has been sent yet, so the requested status can still give way to 500.
    Error(w, encoded.error().Message(), 500);
    return;
  }
  WriteJSONText(w, status, *encoded);
}

void WriteJSONText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "application/json");
  // Counts the line feed written after the text; without the extra one, that last byte would
  // exceed the declared length.
  w.Header().Set("Content-Length", std::to_string(text.size() + 1));
  w.WriteHeader(status);
  if (w.Write(text)) (void)w.Write("\n");
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  WriteJSON(w, status, ErrorEnvelope{ErrorBody{std::string(code), std::string(message)}});
}

}  // namespace vestrion::httpserver
