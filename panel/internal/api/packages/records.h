// The JSON bodies and answers of the package routes and the catalogue's transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/tsgen/tsgen.h"
#include "pkg/types/types.h"

namespace vestrion::api::packages {

struct PackageBody {
  std::string Name;
  types::Limits Limits;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PackageBody::Name), Field("limits", &PackageBody::Limits));
  }
};

// The package catalogue as a transfer text, and what an import of one did.
struct PackageExportAnswer {
  std::string Blob;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("blob", &PackageExportAnswer::Blob),
                              Field("count", &PackageExportAnswer::Count));
  }
};

struct PackageImportBody {
  std::string Blob;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("blob", &PackageImportBody::Blob));
  }
};

// PackageImportSkip names an entry not created ("(empty)" for one without a name) and why.
struct PackageImportSkip {
  std::string Name;
  std::string Reason;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &PackageImportSkip::Name),
                              Field("reason", &PackageImportSkip::Reason));
  }
};

struct PackageImportAnswer {
  int64_t Total = 0;
  std::vector<std::string> Created;  // in the order of the text
  std::vector<PackageImportSkip> Skipped;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("total", &PackageImportAnswer::Total),
                              Field("created", &PackageImportAnswer::Created),
                              Field("skipped", &PackageImportAnswer::Skipped));
  }
};

// UIRecords lists the records above that the web UI reads or sends, under its names for them.
inline void UIRecords(tsgen::Module& m) {
  m.Interface<types::Package>("Package")
      .Interface<PackageBody>("PackageBody")
      .Interface<PackageExportAnswer>("PackageExport")
      .Interface<PackageImportBody>("PackageImportBody")
      .Interface<PackageImportSkip>("PackageImportSkip")
      .Interface<PackageImportAnswer>("PackageImportResult");
}

}  // namespace vestrion::api::packages
