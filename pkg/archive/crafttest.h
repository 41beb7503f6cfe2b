// Hand-made archives for tests and fuzzer seeds: any name, type, mode and link target,
// written with libarchive directly, so that hostile entries the writer never makes can be
// fed to the reader.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vestrion::archive::crafttest {

enum class Kind { kFile, kDir, kSymlink, kHardlink, kCharDev, kFifo };

struct Entry {
  std::string Name;
  Kind Type = Kind::kFile;
  std::string Body;       // file content
  std::string Link;       // symlink or hard-link target
  uint32_t Mode = 0644;   // as stored, set-id bits included
  int64_t ZeroBytes = 0;  // a file of this many zero bytes instead of Body
};

inline la_ssize_t AppendCallback(struct ::archive*, void* client, const void* data, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// Craft writes the entries, in order, as pax tar inside zstd.
inline std::string Craft(const std::vector<Entry>& entries) {
  std::string out;
  struct ::archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_zstd(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open2(a, &out, nullptr, &AppendCallback, nullptr, nullptr);
  for (const Entry& e : entries) {
    archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.Name.c_str());
    archive_entry_set_perm(h, e.Mode);
    int64_t size = 0;
    switch (e.Type) {
      case Kind::kFile:
        archive_entry_set_filetype(h, AE_IFREG);
        size = e.ZeroBytes > 0 ? e.ZeroBytes : static_cast<int64_t>(e.Body.size());
        break;
      case Kind::kDir:
        archive_entry_set_filetype(h, AE_IFDIR);
        break;
      case Kind::kSymlink:
        archive_entry_set_filetype(h, AE_IFLNK);
        archive_entry_set_symlink(h, e.Link.c_str());
        break;
      case Kind::kHardlink:
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_hardlink(h, e.Link.c_str());
        break;
      case Kind::kCharDev:
        archive_entry_set_filetype(h, AE_IFCHR);
        archive_entry_set_rdev(h, makedev(1, 3));
        break;
      case Kind::kFifo:
        archive_entry_set_filetype(h, AE_IFIFO);
        break;
    }
    archive_entry_set_size(h, size);
    archive_write_header(a, h);
    if (e.ZeroBytes > 0) {
      const std::string zeros(size_t{1} << 20, '\0');
      for (int64_t left = e.ZeroBytes; left > 0;) {
        const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
        archive_write_data(a, zeros.data(), n);
        left -= static_cast<int64_t>(n);
      }
    } else if (!e.Body.empty()) {
      archive_write_data(a, e.Body.data(), e.Body.size());
    }
    archive_entry_free(h);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline Entry ManifestEntry(const std::string& json = R"({"schema_version":"1.2","account":{"uid":1001}})") {
  return Entry{.Name = "vestrion-backup.json", .Body = json};
}

}  // namespace vestrion::archive::crafttest
