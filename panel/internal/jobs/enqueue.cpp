/*
 * Turns an encoded payload into a row of the jobs table: the Enqueue templates encode the record
 * and choose the order key, then this plain function writes through the connection their caller
 * holds.
 */
#include "panel/internal/jobs/enqueue.h"

#include <utility>

#include "panel/internal/store/jobs.h"
#include "pkg/base/format.h"

namespace vestrion::jobs::detail {

base::Result<int64_t> InsertJob(store::sqlite::Conn& conn, std::string_view kind,
                                const base::Result<std::string>& payload, std::optional<int64_t> account_id,
                                std::string order_key) {
  // An encoding failure returns before anything is written.
  if (!payload) return base::Errorf("encode %s payload: %w", kind, payload.error());
  return store::InsertJob(conn, store::NewJob{.Kind = std::string(kind),
                                              .Payload = *payload,
                                              .AccountID = account_id,
                                              .OrderKey = std::move(order_key)});
}

}  // namespace vestrion::jobs::detail
