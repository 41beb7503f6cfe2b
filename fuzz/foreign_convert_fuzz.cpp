// Fuzzes the detection and conversion of foreign-panel backups: any byte stream handed to
// Detect and then to Convert (with a small byte cap, the archive going nowhere) must neither
// crash nor hang. Each panel's half runs on every input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pkg/archive/archive.h"
#include "pkg/cpanel/cpanel.h"

namespace {

namespace vra = vestrion::archive;

constexpr int64_t kMaxBytes = int64_t{1} << 20;

class NullSink final : public vra::ByteSink {
 public:
  vestrion::base::Result<void> Write(std::span<const char>) override { return {}; }
};

void FuzzCpanel(const std::string& bytes) {
  vra::StringSource detect_in(bytes);
  (void)vestrion::cpanel::Detect(detect_in, 80);
  vra::StringSource in(bytes);
  NullSink out;
  (void)vestrion::cpanel::Convert(in, out, "", kMaxBytes, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  FuzzCpanel(bytes);
  return 0;
}
