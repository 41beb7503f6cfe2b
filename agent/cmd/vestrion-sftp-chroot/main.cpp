// vestrion-sftp-chroot: account access helper run by the SSH server.
#include <iostream>

int main() {
  std::cerr << "vestrion-sftp-chroot: not available in this build\n";
  return 1;
}
