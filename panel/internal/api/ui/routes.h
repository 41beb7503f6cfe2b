// The embedded web UI: a static file server over the UI tree, and the fallback that answers
// every client-side route with the UI's index.html.
#pragma once

#include <span>

#include "panel/internal/http/server/mux.h"
#include "pkg/base/result.h"
#include "pkg/embed/embed.h"

namespace vestrion::api::ui {

// LoadFS checks the embedded web UI tree; it needs its index.html.
base::Result<embed::FS> LoadFS(std::span<const embed::File> files);

// Register serves the UI for every GET or HEAD that no other route takes: files of the tree
// as they are, every other path as the UI's index.html. An empty tree serves nothing.
void Register(httpserver::ServeMux& mux, const embed::FS& ui);

}  // namespace vestrion::api::ui
