// Enqueue is how the panel queues a job: one kind (a tag of kind.h) with that kind's payload
// record, inside the transaction that writes the rows the job acts on, so that a crash
// leaves both or neither.
//
//   auto queued = work.InTx(ctx, [&](store::sqlite::Conn& conn) -> base::Result<int64_t> {
//     if (auto marked = store::SetDomainState(conn, dom.ID, types::kDomainStateDeleting); !marked)
//       return marked.error();
//     return jobs::Enqueue<jobs::DomainDelete>(conn, {.DomainID = dom.ID, .Req = req},
//                                              dom.AccountID, dom.Name);
//   });
//
// A payload record is encoded by the codec its resource's header declares (VESTRION_JSON_EXTERN)
// and its kinds file instantiates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "panel/internal/jobs/kind.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"

namespace vestrion::store::sqlite {
class Conn;
}

namespace vestrion::jobs {

namespace detail {
// InsertJob stores the job of kind whose payload encoded to payload.
base::Result<int64_t> InsertJob(store::sqlite::Conn& conn, std::string_view kind,
                                const base::Result<std::string>& payload, std::optional<int64_t> account_id,
                                std::string order_key);

template <typename K>
inline constexpr bool kQueueable = !std::is_same_v<typename K::Payload, NoPayload>;
template <typename>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

// UnorderedKind and OtherPayload pick the form of Enqueue a call takes.
template <typename K>
concept UnorderedKind = KindTag<K> && !Ordered<K>;
template <typename P, typename K>
concept OtherPayload = KindTag<K> && !std::is_same_v<P, typename K::Payload>;

// Enqueue queues one pending job of kind K through conn, inside the transaction that conn
// holds (store::InTx), and answers its id. account_id is the account the job concerns.
template <UnorderedKind K>
base::Result<int64_t> Enqueue(store::sqlite::Conn& conn, const typename K::Payload& payload,
                              std::optional<int64_t> account_id) {
  static_assert(detail::kQueueable<K>,
                "jobs::Enqueue: the kind declares no payload record to be queued with");
  return detail::InsertJob(conn, K::kName, base::json::Marshal(payload), account_id, "");
}

// Enqueue of a kind whose jobs run in order also takes what orders them (a domain name, a
// zone): the job runs once every earlier job of its order key has ended.
template <Ordered K>
base::Result<int64_t> Enqueue(store::sqlite::Conn& conn, const typename K::Payload& payload,
                              std::optional<int64_t> account_id, std::string_view order_of) {
  static_assert(detail::kQueueable<K>,
                "jobs::Enqueue: the kind declares no payload record to be queued with");
  return detail::InsertJob(conn, K::kName, base::json::Marshal(payload), account_id, K::OrderKey(order_of));
}

// A payload record of another kind is refused, with the reason.
template <KindTag K, OtherPayload<K> P, typename... Rest>
base::Result<int64_t> Enqueue(store::sqlite::Conn& /*conn*/, const P& /*payload*/, Rest&&... /*rest*/) {
  static_assert(detail::kAlwaysFalse<P>, "jobs::Enqueue: the payload is not the record of the kind queued");
  return base::Error();
}

}  // namespace vestrion::jobs
