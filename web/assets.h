#pragma once

#include <span>

#include "pkg/embed/embed.h"

namespace vestrion::web {

// Every file of the built browser UI, sorted by path: "index.html", "_app/env.js",
// "_app/version.json", "_app/immutable/...". Names under "_app/immutable/" carry a
// content hash and never change under the same name.
std::span<const embed::File> WebAssets();

}  // namespace vestrion::web
