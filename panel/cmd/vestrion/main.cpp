// vestrion: the panel server.
#include <sys/resource.h>

#include <iostream>

#include "panel/cmd/vestrion/run.h"
#include "pkg/base/alloc.h"
#include "pkg/base/flags.h"
#include "pkg/base/version.h"

namespace {

// RaiseDescriptorLimit lifts the soft limit on open descriptors to the hard one: every client
// connection is one, and the server keeps a share of the limit free for its own files.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vestrion;  // NOLINT(google-build-using-namespace)
  base::TuneAllocator();
  RaiseDescriptorLimit();
  base::FlagSet flags("vestrion");
  panel::Options opts;
  bool version = false;
  flags.String(&opts.NodeConfig, "node-config",
               base::EnvOr("VESTRION_NODE_CONFIG", "/etc/vestrion/node.yaml"), "path to node.yaml");
  flags.String(&opts.PanelConfig, "panel-config",
               base::EnvOr("VESTRION_PANEL_CONFIG", "/etc/vestrion/config.yaml"), "path to config.yaml");
  flags.String(&opts.Listen, "listen", "", "override listen address");
  flags.Bool(&version, "version", false, "print version and exit");
  if (auto code = flags.ParseMain(argc, argv)) return *code;
  if (version) {
    std::cout << base::VersionText() << "\n";
    return 0;
  }
  return panel::Run(opts);
}
