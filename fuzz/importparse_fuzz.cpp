// Fuzzes the parsers of foreign-backup texts; the first byte picks the parser, the rest is
// its input. None may crash, hang or leak on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/cpanel/cpanel.h"
#include "pkg/importparse/importparse.h"

namespace {

namespace ip = vestrion::importparse;
namespace cp = vestrion::cpanel;

// The certificate parser takes three texts: split the input at its first two NUL bytes.
void FuzzSSL(std::string_view text) {
  const size_t a = text.find('\0');
  const std::string_view cert = text.substr(0, a);
  const std::string_view rest = a == std::string_view::npos ? std::string_view() : text.substr(a + 1);
  const size_t b = rest.find('\0');
  const std::string_view ca = rest.substr(0, b);
  const std::string_view key = b == std::string_view::npos ? std::string_view("k") : rest.substr(b + 1);
  (void)ip::BuildSSLBundle("example.com", cert, ca, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      (void)ip::ParseCrontab(text);
      break;
    case 1:
      (void)ip::ParseBINDZone("example.com", text);
      break;
    case 2:
      (void)ip::ParseAliases("example.com", text);
      break;
    case 3:
      FuzzSSL(text);
      break;
    case 4:
      (void)cp::ParseShadow(text);
      break;
    case 5:
      (void)cp::ParseGrantsSQL(text, "bob");
      break;
    case 6:
      (void)cp::ParseCPUser(text);
      break;
    case 7:
      (void)cp::ParseMain(text);
      break;
    default:
      (void)cp::ParseDomain(text);
      break;
  }
  return 0;
}
