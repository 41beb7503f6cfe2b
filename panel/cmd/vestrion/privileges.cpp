/*
 * Lowers CAP_NET_BIND_SERVICE in the ambient set first, then reads the other three sets with
 * capget, clears the one bit and writes them back with capset, stopping at the first call that
 * fails.
 */
#include "panel/cmd/vestrion/privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vestrion::panel {

base::Result<void> DropBindCapability() {
  // EINVAL: a kernel without ambient capabilities, where there is nothing to lower.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_NET_BIND_SERVICE, 0, 0) != 0 && errno != EINVAL)
    return base::Errorf("lower the ambient CAP_NET_BIND_SERVICE: %w", base::SysError(errno));
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0)
    return base::Errorf("read the capabilities: %w", base::SysError(errno));
  // Version 3 keeps each set in two 32-bit words; capability 10 falls in word 0, under the mask 1
  // << 10.
  __user_cap_data_struct& word = sets[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)];
  const uint32_t bit = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
  if (((word.effective | word.permitted | word.inheritable) & bit) == 0) return {};
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  if (::syscall(SYS_capset, &header, sets.data()) != 0)
    return base::Errorf("drop CAP_NET_BIND_SERVICE: %w", base::SysError(errno));
  return {};
}

}  // namespace vestrion::panel
