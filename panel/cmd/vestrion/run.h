// The panel's start-up, serving and shutdown, after the command line is read.
#pragma once

#include <string>

namespace vestrion::panel {

struct Options {
  std::string NodeConfig;
  std::string PanelConfig;
  std::string Listen;  // overrides the configured listen address when not empty
};

// Run returns the process's exit status: 0 after a shutdown by signal; 2 when the
// configuration, the store or the agent socket path is unusable; 1 when the web UI
// cannot be loaded or listening fails.
int Run(const Options& opts);

}  // namespace vestrion::panel
