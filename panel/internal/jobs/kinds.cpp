/*
 * Builds the worker's table by calling each resource's function with the same deps and joining the
 * kinds they return.
 */
#include "panel/internal/jobs/kinds.h"

#include <utility>
#include <vector>

namespace vestrion::jobs {

KindTable PanelKinds(const KindDeps& deps) {
  std::vector<Kind> all;
  // Order matters only for a repeated name: KindTable::Find answers the first match.
  for (std::vector<Kind> (*kinds)(const KindDeps&) : {
           AccountKinds,
           DomainKinds,
           DNSKinds,
           DatabaseKinds,
           InstallerKinds,
           SSLKinds,
           BackupKinds,
           ArchiveKinds,
           MalwareKinds,
           DRKinds,
           MigrationKinds,
       }) {
    for (Kind& kind : kinds(deps)) all.push_back(std::move(kind));
  }
  return KindTable(std::move(all));
}

}  // namespace vestrion::jobs
