// vestrion-cage-enter: account access helper run by the SSH server.
#include <iostream>

int main() {
  std::cerr << "vestrion-cage-enter: not available in this build\n";
  return 1;
}
