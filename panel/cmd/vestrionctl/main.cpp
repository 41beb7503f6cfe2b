// vestrionctl: the administrator's command-line tool.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "panel/cmd/vestrionctl/ctl.h"

// Binds the process's real streams, environment, terminal state and command runner into an IO and
// hands it, with the arguments after the program name, to Main, whose result becomes the exit
// code.
int main(int argc, char** argv) {
  using namespace vestrion;  // NOLINT(google-build-using-namespace)
  base::ExecRunner runner({"LC_ALL=C"});
  vestrionctl::IO io{.In = std::cin,
                     .Out = std::cout,
                     .Err = std::cerr,
                     .Getenv =
                         [](const char* name) {
                           // Building a std::string from a null pointer is undefined, so an unset
                           // variable becomes an empty string and looks the same as one set to
                           // nothing.
                           const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
                           return std::string(v == nullptr ? "" : v);
                         },
                     .InIsTerminal = ::isatty(STDIN_FILENO) == 1,
                     .Runner = &runner};
  return vestrionctl::Main(std::vector<std::string>(argv + 1, argv + argc), io);
}
