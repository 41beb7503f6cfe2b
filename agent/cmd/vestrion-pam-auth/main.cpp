// vestrion-pam-auth: account access helper run by the SSH server.
#include <iostream>

int main() {
  std::cerr << "vestrion-pam-auth: not available in this build\n";
  return 1;
}
