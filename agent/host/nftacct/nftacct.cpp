#include "agent/host/nftacct/nftacct.h"

#include <array>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::agent::nftacct {
namespace {

// nft's error output for an object that is already there.
constexpr std::array<std::string_view, 3> kExistsPhrases = {"already exists", "File exists",
                                                            "Element exists"};
// nft's error output for an object that is not there. "Could not process rule" is not one of
// them: it prefixes every kernel refusal, "Device or resource busy" (a counter still used by a
// rule) and "Operation not permitted" included, and taking those for "gone" would report a
// failed removal as done.
constexpr std::array<std::string_view, 2> kMissingPhrases = {"does not exist", "No such file"};

template <size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Outcome of one nft run: the error (start failure or exit status) and the error output.
struct Outcome {
  base::Error Err;
  std::string StderrData;
};

Outcome OutcomeOf(const base::Result<base::CommandResult>& run) {
  if (!run) return {run.error(), {}};
  return {run->ExitErr(), run->StderrData};
}

const boost::json::value* Member(const boost::json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj == nullptr ? nullptr : obj->if_contains(key);
}

std::optional<uint64_t> Uint64(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::nullopt;
}

// Objects decodes {"nftables": [ {...}, ... ]}; an absent or null list is empty.
base::Result<std::vector<const boost::json::object*>> Objects(const boost::json::value& doc) {
  if (!doc.is_object()) return base::New("json: cannot unmarshal non-object into nft output");
  std::vector<const boost::json::object*> out;
  const auto* list = doc.get_object().if_contains("nftables");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return base::New("json: cannot unmarshal non-array into field nftables");
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) return base::New("json: cannot unmarshal non-object into nftables element");
    out.push_back(&item.get_object());
  }
  return out;
}

// FeedsCounter reports whether one rule expression counts into the named counter. nft 1.0.6
// lists the reference as {"counter": "<name>"}; other versions as {"counter": {"name": ...}}.
bool FeedsCounter(const boost::json::value& expr, std::string_view counter) {
  const boost::json::value* c = Member(expr, "counter");
  if (c == nullptr) return false;
  if (const auto* s = c->if_string()) return *s == counter;
  const boost::json::value* name = Member(*c, "name");
  return name != nullptr && name->is_string() && name->get_string() == counter;
}

}  // namespace

std::string CounterName(uint32_t uid) {
  return base::Format("uid-%d", uid);
}

bool NftPresent() {
  return base::LookPath("nft").has_value();
}

bool Manager::Present() const {
  return present_ ? present_() : NftPresent();
}

// Output is kept whole: the chain listing grows with every account, and a cut listing is
// not JSON.
base::Result<base::CommandResult> Manager::Nft(const base::Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), "nft");
  return runner_.Run(ctx, {.Argv = std::move(args)});
}

base::Result<void> Manager::AddCounter(const base::Context& ctx, uint32_t uid) {
  if (!Present()) return {};
  const std::string counter = CounterName(uid);
  const Outcome add = OutcomeOf(Nft(ctx, {"add", "counter", "inet", std::string(kTable), counter}));
  if (add.Err && !ContainsAny(add.StderrData, kExistsPhrases)) {
    std::string text = base::Format("nftacct: add counter %s: %s (%s)", counter, add.Err, add.StderrData);
    std::vector<base::Error> causes = {add.Err};
    if (ContainsAny(add.StderrData, kMissingPhrases)) causes.push_back(ErrNoTable);
    return base::Error::WithCauses(std::move(text), std::move(causes));
  }
  // A second rule would count every packet twice, so a repeated call adds none; extra rules
  // left by earlier runs go.
  auto handles = RuleHandlesForCounter(ctx, counter);
  if (!handles) return handles.error();
  if (!handles->empty()) {
    for (size_t i = 1; i < handles->size(); ++i) {
      if (auto r = DeleteRule(ctx, (*handles)[i]); !r) return r;
    }
    return {};
  }
  const std::string uid_text = std::to_string(uid);
  const Outcome rule = OutcomeOf(Nft(ctx, {"add", "rule", "inet", std::string(kTable), std::string(kChain),
                                           "meta", "skuid", uid_text, "counter", "name", counter}));
  if (rule.Err && !ContainsAny(rule.StderrData, kExistsPhrases)) {
    return base::Errorf("nftacct: add rule for %s: %w (%s)", counter, rule.Err, rule.StderrData);
  }
  return {};
}

base::Result<void> Manager::DeleteRule(const base::Context& ctx, uint64_t handle) {
  const Outcome del = OutcomeOf(Nft(ctx, {"delete", "rule", "inet", std::string(kTable), std::string(kChain),
                                          "handle", std::to_string(handle)}));
  if (del.Err && !ContainsAny(del.StderrData, kMissingPhrases)) {
    return base::Errorf("nftacct: delete rule handle %d: %w (%s)", handle, del.Err, del.StderrData);
  }
  return {};
}

base::Result<void> Manager::RemoveCounter(const base::Context& ctx, uint32_t uid) {
  if (!Present()) return {};
  const std::string counter = CounterName(uid);
  auto handles = RuleHandlesForCounter(ctx, counter);
  if (!handles) return handles.error();
  for (uint64_t h : *handles) {
    if (auto r = DeleteRule(ctx, h); !r) return r;
  }
  const Outcome del = OutcomeOf(Nft(ctx, {"delete", "counter", "inet", std::string(kTable), counter}));
  if (del.Err && !ContainsAny(del.StderrData, kMissingPhrases)) {
    return base::Errorf("nftacct: delete counter %s: %w (%s)", counter, del.Err, del.StderrData);
  }
  return {};
}

base::Result<CounterValue> Manager::ReadCounter(const base::Context& ctx, uint32_t uid) {
  if (!Present()) return CounterValue{};
  const std::string counter = CounterName(uid);
  auto run = Nft(ctx, {"-j", "list", "counter", "inet", std::string(kTable), counter});
  const Outcome out = OutcomeOf(run);
  if (out.Err) {
    if (ContainsAny(out.StderrData, kMissingPhrases)) return CounterValue{};
    return base::Errorf("nftacct: read counter %s: %w (%s)", counter, out.Err, out.StderrData);
  }
  return ParseCounterBytes(run->StdoutData);
}

base::Result<std::vector<uint64_t>> Manager::RuleHandlesForCounter(const base::Context& ctx,
                                                                   const std::string& counter) {
  auto run = Nft(ctx, {"-a", "-j", "list", "chain", "inet", std::string(kTable), std::string(kChain)});
  const Outcome out = OutcomeOf(run);
  if (out.Err) {
    if (ContainsAny(out.StderrData, kMissingPhrases)) return std::vector<uint64_t>{};
    return base::Errorf("nftacct: list chain: %w (%s)", out.Err, out.StderrData);
  }
  return ParseRuleHandles(run->StdoutData, counter);
}

base::Result<std::vector<uint64_t>> ParseRuleHandles(std::string_view json, std::string_view counter) {
  auto doc = base::json::Parse(json);
  if (!doc) return base::Errorf("nftacct: parse json: %w", doc.error());
  auto objects = Objects(*doc);
  if (!objects) return base::Errorf("nftacct: parse json: %w", objects.error());
  std::vector<uint64_t> handles;
  for (const boost::json::object* obj : *objects) {
    const boost::json::value* rule = obj->if_contains("rule");
    if (rule == nullptr) continue;
    const boost::json::value* handle_value = Member(*rule, "handle");
    const boost::json::value* expr = Member(*rule, "expr");
    const std::optional<uint64_t> handle = handle_value != nullptr ? Uint64(*handle_value) : std::nullopt;
    if (!handle || expr == nullptr || !expr->is_array()) continue;
    for (const auto& e : expr->get_array()) {
      if (FeedsCounter(e, counter)) {
        handles.push_back(*handle);
        break;
      }
    }
  }
  return handles;
}

base::Result<CounterValue> ParseCounterBytes(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc) return base::Errorf("nftacct: parse json: %w", doc.error());
  auto objects = Objects(*doc);
  if (!objects) return base::Errorf("nftacct: parse json: %w", objects.error());
  for (const boost::json::object* obj : *objects) {
    const boost::json::value* counter = obj->if_contains("counter");
    if (counter == nullptr) continue;
    if (!counter->is_object()) return base::New("nftacct: parse counter: json: counter is not an object");
    const boost::json::value* bytes = counter->get_object().if_contains("bytes");
    if (bytes == nullptr || bytes->is_null()) return CounterValue{0, true};
    const auto n = Uint64(*bytes);
    if (!n) return base::New("nftacct: parse counter: json: bytes is not an unsigned 64-bit number");
    return CounterValue{*n, true};
  }
  return base::New("nftacct: no counter object in nft output");
}

}  // namespace vestrion::agent::nftacct
