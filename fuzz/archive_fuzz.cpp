// Fuzzes the archive reader: any byte stream handed to ReadAll and extracted below a fresh
// directory with small caps must neither crash nor write anything beside that directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/archive/archive.h"

namespace {

namespace vra = vestrion::archive;

// RemoveTree removes dir with everything in it, opening directories whose entry took every
// permission away.
void RemoveTree(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct ::stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(path);
      } else {
        ::unlink(path.c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

int CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n - 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = vra::Reader::New(std::make_unique<vra::StringSource>(bytes))) (void)(*r)->ReadAll();

  char tmpl[] = "/tmp/vra-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string base = tmpl;
  const std::string target = base + "/t";
  const std::string canary = base + "/canary";
  if (::mkdir(target.c_str(), 0700) != 0 || ::mkdir(canary.c_str(), 0700) != 0) std::abort();
  if (auto r = vra::Reader::New(std::make_unique<vra::StringSource>(bytes))) {
    (void)(*r)->ExtractTo(target, nullptr, vra::Limits{.MaxBytes = int64_t{1} << 20, .MaxEntries = 64});
  }
  // The target sits beside the canary: an escape lands there (or in base itself).
  const bool escaped = CountEntries(canary) != 0 || CountEntries(base) != 2;
  RemoveTree(base);
  if (escaped) std::abort();
  return 0;
}
