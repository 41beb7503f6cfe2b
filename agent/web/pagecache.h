// The edge page cache that nginx keeps for domains with caching on: deleting a domain's
// entries. Files are found by their key as the front vhosts set it (scheme, host and
// request URI run together), hashed into the zone's levels 1:2 layout, so no text of a
// request can name a file outside the cache directory; a whole domain is found by the key
// line nginx writes into each file's header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::agent::web {

// FileHasKey reports whether one of needles occurs in the first 1024 bytes of the file at
// path, which is opened without following a symbolic link; a vanished file does not match.
base::Result<bool> FileHasKey(const std::string& path, const std::vector<std::string>& needles);

// PurgeDomainAll deletes every cache file under cache_dir whose key is of domain over http
// or https, and gives how many it deleted (or found already gone). A missing cache
// directory purges nothing. Symbolic links are neither followed nor deleted.
base::Result<int64_t> PurgeDomainAll(const std::string& cache_dir, std::string_view domain);

// PurgePaths deletes the http and https cache files of each path of domain (an empty path
// is "/") and gives how many it deleted; a file that is not there is skipped. The first
// other failure ends it ("remove <file>: ..."), files deleted before it stay deleted.
base::Result<int64_t> PurgePaths(const std::string& cache_dir, std::string_view domain,
                                 const std::vector<std::string>& paths);

}  // namespace vestrion::agent::web
