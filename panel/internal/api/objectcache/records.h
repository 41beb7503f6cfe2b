// The JSON bodies and answers of an account's object cache routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::objectcache {

struct ObjectCacheView {
  bool Allowed = false;
  bool Enabled = false;
  std::string Socket;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("allowed", &ObjectCacheView::Allowed),
                              Field("enabled", &ObjectCacheView::Enabled),
                              Field("socket", &ObjectCacheView::Socket));
  }
};

struct ObjectCacheBody {
  bool Enabled = false;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("enabled", &ObjectCacheBody::Enabled));
  }
};

struct ObjectCacheSetResp {
  bool Enabled = false;
  std::string Socket;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("enabled", &ObjectCacheSetResp::Enabled),
                              Field("socket", &ObjectCacheSetResp::Socket));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<ObjectCacheView>("ObjectCacheState")
      .Interface<ObjectCacheBody>("ObjectCacheBody")
      .Interface<ObjectCacheSetResp>("ObjectCacheUpdate");
}

}  // namespace vestrion::api::objectcache
