// vestrion-agent: the root agent that carries out the panel's requests on the host.
#include <iostream>

#include "pkg/base/flags.h"
#include "pkg/base/version.h"

int main(int argc, char** argv) {
  using namespace vestrion;  // NOLINT(google-build-using-namespace)
  base::FlagSet flags("vestrion-agent");
  std::string node_config;
  bool version = false;
  flags.String(&node_config, "node-config", base::EnvOr("VESTRION_NODE_CONFIG", "/etc/vestrion/node.yaml"),
               "path to node.yaml");
  flags.Bool(&version, "version", false, "print version and exit");
  if (auto code = flags.ParseMain(argc, argv)) return *code;
  if (version) {
    std::cout << base::VersionText() << "\n";
    return 0;
  }
  std::cerr << "vestrion-agent: serving is not available in this build\n";
  return 1;
}
