// What the kinds_<resource>.cpp files declare their kinds with: Declare, which turns a
// KindDecl into the Kind the worker runs, and the pieces most declarations share. It brings
// the JSON codec, so only those files (and their tests) include it.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "panel/internal/jobs/kind.h"
#include "panel/internal/store/errors.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/result.h"

namespace vestrion::jobs {

// The states the kinds give the rows whose creation they carry out.
inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateFailed = "failed";

// DecodeMembers reads each member of a payload record that decodes on its own; the others,
// and all of them when the text is no JSON object, keep their defaults.
template <typename Payload>
Payload DecodeMembers(std::string_view text) {
  Payload out{};
  if constexpr (!std::is_same_v<Payload, NoPayload>) {
    auto doc = base::json::Parse(text);
    if (!doc || !doc->is_object()) return out;
    const boost::json::object& obj = doc->get_object();
    Payload::JsonFields().Apply([&](const auto&... f) {
      (
          [&] {
            const boost::json::value* v = obj.if_contains(f.Key);
            if (v == nullptr) v = base::json::detail::FindKeyFolded(obj, f.Key);
            if (v == nullptr) return;
            auto value = out.*(f.Pointer);
            base::json::Path path;
            if (!base::json::Read(*v, value, path)) out.*(f.Pointer) = std::move(value);
          }(),
          ...);
    });
  }
  return out;
}

template <KindTag K>
Kind Declare(KindDecl<K> decl) {
  using Payload = typename KindDecl<K>::Payload;
  Kind kind{.Name = K::kName};
  const std::string_view payload_name = decl.PayloadName.empty() ? K::kName : decl.PayloadName;
  kind.Run = [run = std::move(decl.Run), payload_name](const base::Context& ctx,
                                                       const store::Job& job) -> base::Result<std::string> {
    if constexpr (std::is_same_v<Payload, NoPayload>) {
      return run(ctx, job, NoPayload{});
    } else {
      auto payload = base::json::Unmarshal<Payload>(job.Payload);
      if (!payload) return base::Errorf("decode %s payload: %w", payload_name, payload.error());
      return run(ctx, job, *payload);
    }
  };
  if (decl.OnSuccess) {
    kind.OnSuccess = [effect = std::move(decl.OnSuccess)](store::sqlite::Conn& tx, const store::Job& job) {
      return effect(tx, job, DecodeMembers<Payload>(job.Payload));
    };
  }
  if (decl.OnFailure) {
    kind.OnFailure = [effect = std::move(decl.OnFailure)](store::sqlite::Conn& tx, const store::Job& job,
                                                          std::string_view error_text) {
      return effect(tx, job, DecodeMembers<Payload>(job.Payload), error_text);
    };
  }
  return kind;
}

// An answer that cannot be encoded is stored as empty text; the job still succeeds.
template <typename T>
std::string EncodeResult(const T& value) {
  auto text = base::json::Marshal(value);
  return text ? std::move(*text) : std::string();
}

namespace detail {
// OpOf takes an agent operation (a member of its group's interface) apart.
template <typename Op>
struct OpOf;
template <typename G, typename Resp, typename Req>
struct OpOf<base::Result<Resp> (G::*)(const base::Context&, const Req&)> {
  using Group = G;
  using Request = Req;
};
}  // namespace detail

// GroupOf and ReqOf name the group interface and the request record of an agent operation.
template <auto Op>
using GroupOf = typename detail::OpOf<decltype(Op)>::Group;
template <auto Op>
using ReqOf = typename detail::OpOf<decltype(Op)>::Request;

// Send asks the agent; its answer, encoded, is the job's result, and its error the job's,
// unchanged.
template <auto Op>
base::Result<std::string> Send(GroupOf<Op>& group, const base::Context& ctx, const ReqOf<Op>& req) {
  auto resp = (group.*Op)(ctx, req);
  if (!resp) return resp.error();
  return EncodeResult(*resp);
}

// SendPayload is the run of a kind whose payload is the agent request itself.
template <auto Op, KindTag K>
auto SendPayload(GroupOf<Op>& group) {
  static_assert(std::is_same_v<ReqOf<Op>, typename K::Payload>,
                "the kind's run sends another request than its payload is");
  return [&group](const base::Context& ctx, const store::Job& /*job*/,
                  const typename K::Payload& req) -> base::Result<std::string> {
    if constexpr (std::is_same_v<ReqOf<Op>, typename K::Payload>) {
      return Send<Op>(group, ctx, req);
    } else {
      return base::Error();  // refused above
    }
  };
}

// SendReq is the run of a kind whose payload carries the agent request in "req".
template <auto Op, KindTag K>
auto SendReq(GroupOf<Op>& group) {
  using Stored = typename KindDecl<K>::Payload;
  static_assert(std::is_same_v<ReqOf<Op>, decltype(K::Payload::Req)>,
                "the kind's run sends another request than its payload carries");
  return [&group](const base::Context& ctx, const store::Job& job,
                  const Stored& payload) -> base::Result<std::string> {
    // An absent "req" is empty text, which does not decode either.
    auto req = base::json::Unmarshal<ReqOf<Op>>(payload.Req.Text);
    if (!req) return base::Errorf("decode %s rpc: %w", job.Kind, req.error());
    return Send<Op>(group, ctx, *req);
  };
}

// OnID changes the record of an id above 0; a payload without the id names no record.
template <typename F>
base::Result<void> OnID(int64_t id, F&& change) {
  if (id <= 0) return {};
  return change(id);
}

// RemovedAlready takes a row that is gone as removed: a domain's children and its zone leave
// the store with the domain's row, whichever of their deletion jobs ends first.
inline base::Result<void> RemovedAlready(base::Result<void> removed) {
  if (!removed && removed.error().Is(store::ErrNotFound)) return {};
  return removed;
}

// Unavailable declares a kind whose body is not part of the panel yet: it fails with an error
// naming it, so such a row ends "failed" with a readable reason instead of "unknown job kind".
template <KindTag K>
Kind Unavailable() {
  static_assert(std::is_same_v<typename K::Payload, NoPayload>, "an unavailable kind reads no payload");
  return Declare(KindDecl<K>{
      .Run = [](const base::Context& /*ctx*/, const store::Job& job,
                NoPayload /*payload*/) -> base::Result<std::string> {
        return base::Errorf("job kind %q is not available in this version of the panel", job.Kind);
      },
  });
}

}  // namespace vestrion::jobs
