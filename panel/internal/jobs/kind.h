// The shape of a job kind: one declaration names the kind, its payload record, the work it
// runs and what its outcome changes in the store; the worker is built with a table of them.
//
//   Declare(KindDecl<domainJobPayload>{
//       .Name = kKindDomainCreate,
//       .Run = [&agent](const base::Context& ctx, const store::Job&, const domainJobPayload& p) { ... },
//       .OnSuccess = [](store::sqlite::Conn& tx, const store::Job&, const domainJobPayload& p) {
//         return store::SetDomainState(tx, p.DomainID, types::kDomainStateActive);
//       }});
//
// Run gets the payload decoded in full; a payload that does not decode fails the job with
// "decode <name> payload: ..." before Run. The effects run inside the transaction that
// records the outcome (OnFailure only once no attempt is left) and get every member of the
// payload that decodes on its own, so a payload with one bad member still names its record.
// An effect's error is logged; the outcome is recorded all the same.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "panel/internal/jobs/jobs.h"
#include "panel/internal/store/jobs.h"
#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace vestrion::agentclient {
class Interface;
}
namespace vestrion::store {
class AccountRepo;
class DomainRepo;
class DNSRepo;
}  // namespace vestrion::store
namespace vestrion::store::sqlite {
class Conn;
}

namespace vestrion::jobs {

// NoPayload is the payload of a kind that reads none: nothing is decoded.
struct NoPayload {};

// KindDecl declares one kind. Name and PayloadName are constants' texts: the table keeps them
// as they are.
template <typename Payload>
struct KindDecl {
  std::string_view Name;
  // What the decode error calls the payload; empty: the kind's name.
  std::string_view PayloadName;
  std::function<base::Result<std::string>(const base::Context&, const store::Job&, const Payload&)> Run;
  // Either effect may be left empty.
  std::function<base::Result<void>(store::sqlite::Conn&, const store::Job&, const Payload&)> OnSuccess;
  std::function<base::Result<void>(store::sqlite::Conn&, const store::Job&, const Payload&,
                                   std::string_view error_text)>
      OnFailure;
};

// Kind is a declaration with its payload decoded from the job's text.
struct Kind {
  std::string_view Name;
  std::function<base::Result<std::string>(const base::Context&, const store::Job&)> Run;
  std::function<base::Result<void>(store::sqlite::Conn&, const store::Job&)> OnSuccess;
  std::function<base::Result<void>(store::sqlite::Conn&, const store::Job&, std::string_view error_text)>
      OnFailure;
};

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

template <typename Payload>
Kind Declare(KindDecl<Payload> decl) {
  Kind kind{.Name = decl.Name};
  const std::string_view payload_name = decl.PayloadName.empty() ? decl.Name : decl.PayloadName;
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

// KindTable is the kinds one worker runs. Names are matched as whole texts, byte for byte.
class KindTable {
 public:
  KindTable() = default;
  explicit KindTable(std::vector<Kind> kinds) : kinds_(std::move(kinds)) {}

  // Find answers the kind of that name, or null.
  const Kind* Find(std::string_view name) const {
    for (const Kind& k : kinds_) {
      if (k.Name == name) return &k;
    }
    return nullptr;
  }
  std::span<const Kind> All() const { return kinds_; }

 private:
  std::vector<Kind> kinds_;
};

// KindDeps are what the panel's kinds run with; they must outlive the table. ssl and backup
// may be null: the kinds that need them then fail with a reason.
struct KindDeps {
  agentclient::Interface& Agent;
  SSLIssuer* SSL = nullptr;
  BackupRunner* Backup = nullptr;
  base::Logger Log;
  // The account kinds read the job's account: its uid and name, its domains and their zones.
  // Null: an account's creation cannot move it off a uid the host holds, and its deletion
  // refuses to run (it would leave the account's sites on the host).
  store::AccountRepo* Accounts = nullptr;
  store::DomainRepo* Domains = nullptr;
  store::DNSRepo* DNS = nullptr;
};

// PanelKinds is every kind the panel queues (kinds.h names them).
KindTable PanelKinds(const KindDeps& deps);

}  // namespace vestrion::jobs
