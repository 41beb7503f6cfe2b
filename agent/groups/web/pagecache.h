// The edge page cache that nginx keeps for domains with caching on: deleting a domain's
// entries. Files are found by their key as the front vhosts set it ("<scheme>://<host><request
// URI>", nginx::CacheKey), hashed into the zone's levels 1:2 layout, so no text of a request can
// name a file outside the cache directory; a whole domain is found by the key line nginx
// writes into each file's header. The zone is shared by every site of the host: a purge of one
// name must never take another name's entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::agent::web {

// KeyHost gives the host of the first key line ("KEY: http://<host>/..." or https) in the
// header bytes of a cache file, or nothing when they hold no such line.
std::optional<std::string_view> KeyHost(std::string_view header);

// PurgeHosts deletes every cache file under cache_dir whose key is of one of hosts over http
// or https and gives how many it deleted (or found already gone). A name matches only
// itself; "*.example.com" matches every name below example.com (not example.com itself). Only
// the first 1024 bytes of each file are read. A missing cache directory purges nothing.
// Symbolic links are neither followed nor deleted.
base::Result<int64_t> PurgeHosts(const std::string& cache_dir, const std::vector<std::string>& hosts);

// PurgeDomainAll is PurgeHosts of the one name domain.
base::Result<int64_t> PurgeDomainAll(const std::string& cache_dir, std::string_view domain);

// ErrNotRequestPath: a path to purge that does not begin with "/".
inline const base::Error ErrNotRequestPath = base::Sentinel("not a request path: it must begin with \"/\"");

// PurgePaths deletes the http and https cache files of each path of domain (an empty path
// is "/") and gives how many it deleted; a file that is not there is skipped. A path is a
// request path: one that does not begin with "/" would run on into the host of the key
// (".au/" after "shop.com" is the key of shop.com.au's home page) and fails the whole purge
// (ErrNotRequestPath) before anything is deleted. The first other failure ends it ("remove
// <file>: ..."), files deleted before it stay deleted.
base::Result<int64_t> PurgePaths(const std::string& cache_dir, std::string_view domain,
                                 const std::vector<std::string>& paths);

}  // namespace vestrion::agent::web
