// Reading a route's JSON body: the content type, the size bound and the decoding, with the
// refusals every route answers alike.
#pragma once

#include <string>

#include "panel/internal/http/server/http.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"

namespace vestrion::api {

// ReadJSONBody reads a JSON body of at most httpserver::kMaxJSONBody bytes. It refuses 415
// "unsupported_media_type" unless the Content-Type is application/json, 413 "too_large", or
// 400 "bad_request" "invalid json body".
base::Result<std::string> ReadJSONBody(httpserver::Request& r);
// BadJSONBody is 400 "bad_request" "invalid json body".
base::Error BadJSONBody();
// DecodeJSON is ReadJSONBody decoded as T, 400 "bad_request" "invalid json body" when it is not
// one. The caller includes pkg/base/json_codec.h, where T's decoder is made.
template <typename T>
base::Result<T> DecodeJSON(httpserver::Request& r) {
  auto body = ReadJSONBody(r);
  if (!body) return body.error();
  T out{};
  if (!base::json::UnmarshalInto(*body, out)) return BadJSONBody();
  return out;
}

}  // namespace vestrion::api
