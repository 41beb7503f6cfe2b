// The JSON bodies and answers of the system settings routes: the site pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"

namespace vestrion::api::system {

struct SitePagesResponse {
  std::string SuspendedHTML;
  std::string DefaultIndexHTML;
  std::string SuspendedDefault;
  std::string DefaultIndexDefault;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using R = SitePagesResponse;
    return base::json::Fields(Field("suspended_html", &R::SuspendedHTML),
                              Field("default_index_html", &R::DefaultIndexHTML),
                              Field("suspended_default", &R::SuspendedDefault),
                              Field("default_index_default", &R::DefaultIndexDefault));
  }
};

struct PutSitePagesBody {
  std::string SuspendedHTML;
  std::string DefaultIndexHTML;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("suspended_html", &PutSitePagesBody::SuspendedHTML),
                              Field("default_index_html", &PutSitePagesBody::DefaultIndexHTML));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<SitePagesResponse>("SitePages").Interface<PutSitePagesBody>("SitePagesBody");
}

}  // namespace vestrion::api::system
