// The console's page, built into the agent from console/index.html.
#pragma once

#include <span>
#include <string_view>

#include "pkg/embed/embed.h"

namespace vestrion::agent::mailapi {

std::span<const embed::File> ConsoleFiles();

inline std::string_view ConsolePage() {
  return embed::FS(ConsoleFiles()).Read("index.html").value_or("");
}

}  // namespace vestrion::agent::mailapi
