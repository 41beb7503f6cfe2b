// vestrion-unpack: decodes one archive on standard input and writes its entries to standard
// output as the frames of pkg/archive/entries.h. The agent runs it as the account whose archive
// it is, never as root, so that the compression and container parsers never see hostile bytes
// with root's rights; the agent reads back only the plain frames.
//
//   vestrion-unpack account-archive|zip|tar.gz [--names]
//
// A zip is read by its central directory, so its standard input must be a file. With --names
// the entries come without their content. A failure is written as the stream's failure frame
// (exit 1); a wrong command line exits 64. Once the archive is open, the process keeps to its
// two streams: a system-call filter refuses opening, connecting or running anything.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/archive/entries.h"

namespace {

using namespace vestrion;  // NOLINT(google-build-using-namespace)

constexpr int kExitUsage = 64;  // EX_USAGE
constexpr size_t kOutBuffer = size_t{1} << 20;

// BufferedOut gathers frames into large writes to standard output.
class BufferedOut final : public archive::ByteSink {
 public:
  ~BufferedOut() override { (void)Flush(); }
  base::Result<void> Write(std::span<const char> data) override {
    if (buf_.size() + data.size() > kOutBuffer) {
      if (auto ok = Flush(); !ok) return ok;
    }
    if (data.size() >= kOutBuffer) return archive::FdSink(STDOUT_FILENO).Write(data);
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  base::Result<void> Flush() {
    if (buf_.empty()) return {};
    auto ok = archive::FdSink(STDOUT_FILENO).Write(buf_);
    buf_.clear();
    return ok;
  }

 private:
  std::vector<char> buf_;
};

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// The system calls that reading one stream, writing another and allocating memory need. A
// pipe of its own reaches nothing; sanitizer runtimes probe memory through one.
constexpr long kAllowed[] = {
    __NR_read,          __NR_readv,  __NR_pread64,    __NR_write,        __NR_writev,
    __NR_lseek,         __NR_close,  __NR_fstat,      __NR_newfstatat,   __NR_mmap,
    __NR_munmap,        __NR_mremap, __NR_mprotect,   __NR_brk,          __NR_madvise,
    __NR_futex,         __NR_exit,   __NR_exit_group, __NR_rt_sigreturn, __NR_rt_sigprocmask,
    __NR_clock_gettime, __NR_gettid, __NR_getpid,     __NR_pipe2,
};

// KeepToStreams installs the filter: what is not allowed fails with EPERM, so that an
// unforeseen call ends the decoding with an error rather than the process.
bool KeepToStreams() {
#if defined(__x86_64__) || defined(__aarch64__)
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long nr : kAllowed) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  const sock_fprog fprog{.len = static_cast<unsigned short>(prog.size()), .filter = prog.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
#else
  return false;
#endif
}

int Usage() {
  std::fputs("usage: vestrion-unpack account-archive|zip|tar.gz [--names]\n", stderr);
  return kExitUsage;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit stops the world through /proc and ptrace, which the filter refuses;
// the decoder's leaks are checked where its code runs in-process, in the tests of pkg/archive.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
  // Not even the account's other processes may look into this one while it parses.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (::geteuid() == 0 || ::getuid() == 0) {
    std::fputs("vestrion-unpack: refusing to decode an archive as root\n", stderr);
    return 1;
  }
  if (argc < 2 || argc > 3) return Usage();
  const std::string_view kind = argv[1];
  const bool names_only = argc == 3 && std::string_view(argv[2]) == "--names";
  if (argc == 3 && !names_only) return Usage();
  archive::Format format = archive::Format::kAccountArchive;
  if (kind == "zip") {
    format = archive::Format::kZip;
  } else if (kind == "tar.gz") {
    format = archive::Format::kTarGz;
  } else if (kind != "account-archive") {
    return Usage();
  }
  BufferedOut out;
  auto src = archive::Decode(STDIN_FILENO, format);
  if (!src) {
    (void)archive::EncodeFailure(out, src.error());
    return 1;
  }
  if (!KeepToStreams()) {
    (void)archive::EncodeFailure(out, base::New("vestrion-unpack: the system-call filter was refused"));
    return 1;
  }
  auto done = archive::EncodeEntries(**src, out, names_only);
  if (auto flushed = out.Flush(); !flushed) return 1;
  return done ? 0 : 1;
}
