// JSON answers: one body form and one error envelope for every handler of the panel.
#pragma once

#include <string>
#include <string_view>

#include "panel/internal/http/server/http.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"

namespace vestrion::httpserver {

// WriteJSONEncoded answers status with an encoded value and a line feed, or a plain-text
// 500 when encoding failed.
void WriteJSONEncoded(ResponseWriter& w, int status, const base::Result<std::string>& encoded);
// WriteJSONText answers status with JSON text and a line feed.
void WriteJSONText(ResponseWriter& w, int status, std::string_view text);

// WriteJSON answers status with v as JSON ("<", ">", "&" escaped, a line feed after it).
template <typename T>
void WriteJSON(ResponseWriter& w, int status, const T& v) {
  WriteJSONEncoded(w, status, base::json::Marshal(v));
}

// WriteJSONError answers status with the envelope {"error":{"code":...,"message":...}}.
void WriteJSONError(ResponseWriter& w, int status, std::string_view code, std::string_view message);

}  // namespace vestrion::httpserver
