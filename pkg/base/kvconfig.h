// The line-based "key: value" reader of vestrion's configuration files.
//
// Each line is trimmed; empty lines, lines beginning with "#" and lines without ":" are
// skipped. The key is the trimmed text before the first ":"; the value is the trimmed text
// after it with every leading and trailing quote character (' or ") removed, paired or
// not. A later line wins. A "#" after a value belongs to the value.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::base {

struct KVReaderOptions {
  // Longest line accepted, not counting its line feed; a longer line fails the read.
  size_t MaxLine = 65535;
  // Prefix of the open error: "<prefix>: open <path>: <cause>".
  std::string OpenPrefix = "config";
};

using KVMap = std::map<std::string, std::string, std::less<>>;

// ParseKV reads the text of such a file.
Result<KVMap> ParseKV(std::string_view text, const KVReaderOptions& opts = {});
// ReadKV reads the file at path. The open error keeps its cause, so a missing file
// can be told apart with Is(ErrNotExist).
Result<KVMap> ReadKV(const std::string& path, const KVReaderOptions& opts = {});

}  // namespace vestrion::base
