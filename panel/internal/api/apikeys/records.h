// The JSON bodies and answers of the API key routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::apikeys {

// APIKeyView shows a key to its owner; times to the second, unset ones left out.
struct APIKeyView {
  int64_t ID = 0;
  std::string Name;
  std::string KeyPrefix;
  std::string CreatedAt;
  std::string LastUsedAt;
  std::string RevokedAt;
  std::string Key;  // the full text, only in the answer that creates it

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(
        Field("id", &APIKeyView::ID), Field("name", &APIKeyView::Name),
        Field("key_prefix", &APIKeyView::KeyPrefix), Field("created_at", &APIKeyView::CreatedAt),
        Field("last_used_at", &APIKeyView::LastUsedAt, kOmitEmpty),
        Field("revoked_at", &APIKeyView::RevokedAt, kOmitEmpty), Field("key", &APIKeyView::Key, kOmitEmpty));
  }
};

struct CreateAPIKeyBody {
  std::string Name;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("name", &CreateAPIKeyBody::Name));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<APIKeyView>("APIKeyView").Interface<CreateAPIKeyBody>("CreateAPIKeyBody");
}

}  // namespace vestrion::api::apikeys
