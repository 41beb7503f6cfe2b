// vestrion-tsgen: writes the TypeScript declarations of the records the web UI exchanges
// with the panel (src/lib/api/generated.ts of the UI build).
//
//   vestrion-tsgen [out.ts]     without a path, the file goes to standard output
//
// The records come from the panel's route groups: each group's folder lists its own in its
// records.h (UIRecords) under the names the UI uses, and api::UIRecords walks the one list of
// groups. The file is rewritten only when its text changes.
#include <iostream>

#include "panel/internal/api/api.h"
#include "pkg/base/fileutil.h"
#include "pkg/tsgen/tsgen.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: vestrion-tsgen [out.ts]\n";
    return 2;
  }
  vestrion::tsgen::Module records;
  vestrion::api::UIRecords(records);
  auto text = records.Render();
  if (!text) {
    std::cerr << text.error().Message() << "\n";
    return 1;
  }
  if (argc == 1) {
    std::cout << *text;
    return 0;
  }
  if (auto wrote = vestrion::base::WriteFileIfChanged(argv[1], *text); !wrote) {
    std::cerr << "vestrion-tsgen: " << wrote.error().Message() << "\n";
    return 1;
  }
  return 0;
}
