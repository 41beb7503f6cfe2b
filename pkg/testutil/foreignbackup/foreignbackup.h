// Synthesised foreign-panel backups for tests: a pkgacct-style or DirectAdmin-style tar
// stream, plain or compressed with gzip or zstd, made from a table of entries.
//
//   using namespace vestrion::foreignbackup;
//   std::vector<Entry> entries = {
//       Dir("homedir/"),
//       File("homedir/public_html/index.html", "<p>hi</p>"),
//       Symlink("homedir/www", "public_html"),
//       Filler("mysql/bob_wp.sql", 5 << 20),        // 5 MiB made while writing
//   };
//   auto gz = Build(Cpanel(CpmovePrefix("bob"), entries), Compression::kGzip);
//   auto da = Build({File("backup/user.conf", "username=bob\n")}, Compression::kZstd);
//
// Entry names are written exactly as given ("./x", "/x" and ".." included), so tests can
// make hostile archives; a test cuts the built bytes for a damaged one. Owners are 0, times
// fixed, headers ustar with pax only where ustar cannot hold a value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/archive/archive.h"
#include "pkg/base/result.h"

namespace vestrion::foreignbackup {

enum class Kind { kFile, kDir, kSymlink, kHardlink, kFifo };

struct Entry {
  Kind Type = Kind::kFile;
  std::string Name;
  std::string Content;
  // At 0 or more the content is that many filler bytes (mildly compressible text, the same
  // for the same name), made while writing so that large entries cost no memory.
  int64_t FillerSize = -1;
  uint32_t Mode = 0644;
  std::string Target;  // for links
};

Entry File(std::string name, std::string content, uint32_t mode = 0644);
Entry Filler(std::string name, int64_t size, uint32_t mode = 0644);
Entry Dir(std::string name, uint32_t mode = 0755);
Entry Symlink(std::string name, std::string target);
Entry Hardlink(std::string name, std::string target);
Entry Fifo(std::string name);

// The top directory of a pkgacct archive: "cpmove-<user>/".
std::string CpmovePrefix(std::string_view user);
// The top directory of a WHM backup: "backup-<stamp>_<user>/".
std::string WHMPrefix(std::string_view user, std::string_view stamp = "1.2.2024_03-04-05");
// Cpanel puts every entry below prefix and leads with the prefix's own directory entry, as
// pkgacct writes it; an empty prefix gives the entries unchanged.
std::vector<Entry> Cpanel(std::string_view prefix, std::vector<Entry> entries);

enum class Compression { kNone, kGzip, kGzipTwoMembers, kZstd };

// Write streams the archive into sink. kGzipTwoMembers splits the compressed stream into two
// concatenated gzip members (it holds the plain tar in memory: keep such archives small).
base::Result<void> Write(archive::ByteSink& sink, const std::vector<Entry>& entries, Compression c);
base::Result<std::string> Build(const std::vector<Entry>& entries, Compression c);
base::Result<void> WriteToFile(const std::string& path, const std::vector<Entry>& entries, Compression c);

// Gzip compresses any bytes as one gzip member (for damaged or non-tar inputs).
base::Result<std::string> Gzip(std::string_view data);

// FillerBytes gives the bytes a Filler entry carries, by its name as written (prefix included).
std::string FillerBytes(std::string_view name, int64_t size);

}  // namespace vestrion::foreignbackup
