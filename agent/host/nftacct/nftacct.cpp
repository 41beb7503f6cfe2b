#include "agent/host/nftacct/nftacct.h"

#include <array>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"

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

// CounterOf gives the name of the counter one rule expression counts into. nft 1.0.6 lists
// the reference as {"counter": "<name>"}; other versions as {"counter": {"name": ...}}; an
// anonymous counter has no name.
std::optional<std::string_view> CounterOf(const boost::json::value& expr) {
  const boost::json::value* c = Member(expr, "counter");
  if (c == nullptr) return std::nullopt;
  if (const auto* s = c->if_string()) return std::string_view(*s);
  const boost::json::value* name = Member(*c, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return std::string_view(name->get_string());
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
base::Result<base::CommandResult> Manager::Nft(const base::Context& ctx, std::vector<std::string> args,
                                               std::optional<std::string> stdin_data) {
  args.insert(args.begin(), "nft");
  return runner_.Run(ctx, {.Argv = std::move(args), .StdinData = std::move(stdin_data)});
}

base::Result<void> Manager::AddCounter(const base::Context& ctx, uint32_t uid) {
  if (!Present()) return {};
  const std::string counter = CounterName(uid);
  // "create", unlike "add", fails on a counter that is there, which tells a first call from
  // a repeated one without listing anything.
  const Outcome made = OutcomeOf(Nft(ctx, {"create", "counter", "inet", std::string(kTable), counter}));
  if (!made.Err) {
    // A counter just made has no rule yet: nft refuses a rule that names a missing counter,
    // and refuses to delete a counter that a rule names.
    return AddRule(ctx, uid);
  }
  if (!ContainsAny(made.StderrData, kExistsPhrases)) {
    std::string text = base::Format("nftacct: add counter %s: %s (%s)", counter, made.Err, made.StderrData);
    std::vector<base::Error> causes = {made.Err};
    if (ContainsAny(made.StderrData, kMissingPhrases)) causes.push_back(ErrNoTable);
    return base::Error::WithCauses(std::move(text), std::move(causes));
  }
  // The counter was there: an earlier call got this far, with or without its rule.
  return KeepOneRule(ctx, uid);
}

base::Result<void> Manager::KeepOneRule(const base::Context& ctx, uint32_t uid) {
  const std::string counter = CounterName(uid);
  auto listed = ListRules(ctx);
  if (!listed) return listed.error();
  const auto it = listed->find(counter);
  if (it == listed->end() || it->second.empty()) return AddRule(ctx, uid);
  // A second rule would count every packet twice; extra rules left by earlier runs go.
  const std::vector<uint64_t>& handles = it->second;
  for (size_t i = 1; i < handles.size(); ++i) {
    if (auto r = DeleteRule(ctx, handles[i]); !r) return r;
  }
  Keep(counter, {handles.front()});
  return {};
}

base::Result<void> Manager::AddRule(const base::Context& ctx, uint32_t uid) {
  const std::string counter = CounterName(uid);
  // --echo --handle prints the rule back with the handle it got, which deletes it later.
  auto run = Nft(ctx, {"-e", "-a", "add", "rule", "inet", std::string(kTable), std::string(kChain), "meta",
                       "skuid", std::to_string(uid), "counter", "name", counter});
  const Outcome rule = OutcomeOf(run);
  if (rule.Err && !ContainsAny(rule.StderrData, kExistsPhrases)) {
    return base::Errorf("nftacct: add rule for %s: %w (%s)", counter, rule.Err, rule.StderrData);
  }
  // Without a handle the rule is unknown here; removal then finds it by listing.
  std::optional<uint64_t> handle = rule.Err ? std::nullopt : ParseEchoHandle(run->StdoutData);
  Keep(counter, handle ? std::vector<uint64_t>{*handle} : std::vector<uint64_t>{});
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
  auto known = KnownRules(ctx, counter);
  if (!known) return known.error();
  if (RemoveKnown(ctx, counter, *known)) {
    Keep(counter, {});
    return {};
  }
  // What is known here is not what the kernel holds (a rule added or removed by another
  // hand, or the table loaded again): the listing says what is there.
  return RemoveListed(ctx, counter);
}

// RemoveKnown deletes the known rules and the counter in one nft transaction: the kernel
// applies all of it or nothing, and refuses the counter while a rule still names it, so a
// handle that no longer is the counter's rule leaves everything as it was.
base::Result<void> Manager::RemoveKnown(const base::Context& ctx, const std::string& counter,
                                        const std::vector<uint64_t>& handles) {
  if (handles.empty()) {
    const Outcome del = OutcomeOf(Nft(ctx, {"delete", "counter", "inet", std::string(kTable), counter}));
    // A counter that is gone has no rule either: a rule cannot name a missing counter.
    if (del.Err && !ContainsAny(del.StderrData, kMissingPhrases)) return del.Err;
    return {};
  }
  std::string batch;
  for (const uint64_t h : handles) {
    batch += base::Format("delete rule inet %s %s handle %d\n", kTable, kChain, h);
  }
  batch += base::Format("delete counter inet %s %s\n", kTable, counter);
  const Outcome del = OutcomeOf(Nft(ctx, {"-f", "-"}, std::move(batch)));
  if (del.Err) return del.Err;
  return {};
}

base::Result<void> Manager::RemoveListed(const base::Context& ctx, const std::string& counter) {
  auto listed = ListRules(ctx);
  if (!listed) return listed.error();
  if (const auto it = listed->find(counter); it != listed->end()) {
    for (const uint64_t h : it->second) {
      if (auto r = DeleteRule(ctx, h); !r) return r;
    }
  }
  Keep(counter, {});
  const Outcome del = OutcomeOf(Nft(ctx, {"delete", "counter", "inet", std::string(kTable), counter}));
  if (del.Err && !ContainsAny(del.StderrData, kMissingPhrases)) {
    return base::Errorf("nftacct: delete counter %s: %w (%s)", counter, del.Err, del.StderrData);
  }
  return {};
}

base::Result<std::vector<uint64_t>> Manager::KnownRules(const base::Context& ctx,
                                                        const std::string& counter) {
  {
    const std::scoped_lock lock(mu_);
    if (const auto it = rules_.find(counter); it != rules_.end()) return it->second;
    if (listed_) return std::vector<uint64_t>{};
  }
  // Rules made before this manager (an earlier run of the agent): one listing serves every
  // later removal.
  auto listed = ListRules(ctx);
  if (!listed) return listed.error();
  const auto it = listed->find(counter);
  return it == listed->end() ? std::vector<uint64_t>{} : it->second;
}

void Manager::Keep(const std::string& counter, std::vector<uint64_t> handles) {
  const std::scoped_lock lock(mu_);
  if (handles.empty()) {
    rules_.erase(counter);
  } else {
    rules_[counter] = std::move(handles);
  }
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

base::Result<Counters> Manager::ReadCounters(const base::Context& ctx) {
  if (!Present()) return Counters{};
  auto run = Nft(ctx, {"-j", "list", "counters", "table", "inet", std::string(kTable)});
  const Outcome out = OutcomeOf(run);
  if (out.Err) {
    if (ContainsAny(out.StderrData, kMissingPhrases)) return Counters{};
    return base::Errorf("nftacct: read counters: %w (%s)", out.Err, out.StderrData);
  }
  return ParseCounters(run->StdoutData);
}

base::Result<RuleHandles> Manager::ListRules(const base::Context& ctx) {
  auto run = Nft(ctx, {"-a", "-j", "list", "chain", "inet", std::string(kTable), std::string(kChain)});
  const Outcome out = OutcomeOf(run);
  RuleHandles listed;
  if (out.Err) {
    if (!ContainsAny(out.StderrData, kMissingPhrases)) {
      return base::Errorf("nftacct: list chain: %w (%s)", out.Err, out.StderrData);
    }
  } else {
    auto parsed = ParseRules(run->StdoutData);
    if (!parsed) return parsed.error();
    listed = std::move(*parsed);
  }
  const std::scoped_lock lock(mu_);
  rules_ = listed;
  listed_ = true;
  return listed;
}

base::Result<std::vector<uint64_t>> ParseRuleHandles(std::string_view json, std::string_view counter) {
  auto rules = ParseRules(json);
  if (!rules) return rules.error();
  const auto it = rules->find(std::string(counter));
  return it == rules->end() ? std::vector<uint64_t>{} : it->second;
}

base::Result<RuleHandles> ParseRules(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc) return base::Errorf("nftacct: parse json: %w", doc.error());
  auto objects = Objects(*doc);
  if (!objects) return base::Errorf("nftacct: parse json: %w", objects.error());
  RuleHandles rules;
  for (const boost::json::object* obj : *objects) {
    const boost::json::value* rule = obj->if_contains("rule");
    if (rule == nullptr) continue;
    const boost::json::value* handle_value = Member(*rule, "handle");
    const boost::json::value* expr = Member(*rule, "expr");
    const std::optional<uint64_t> handle = handle_value != nullptr ? Uint64(*handle_value) : std::nullopt;
    if (!handle || expr == nullptr || !expr->is_array()) continue;
    for (const auto& e : expr->get_array()) {
      if (const auto name = CounterOf(e)) {
        rules[std::string(*name)].push_back(*handle);
        break;
      }
    }
  }
  return rules;
}

std::optional<uint64_t> ParseEchoHandle(std::string_view out) {
  constexpr std::string_view kMark = "# handle ";
  const size_t at = out.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = out.substr(at + kMark.size());
  digits = digits.substr(0, digits.find_first_not_of("0123456789"));
  auto handle = base::ParseInt<uint64_t>(digits);
  if (!handle) return std::nullopt;
  return *handle;
}

base::Result<Counters> ParseCounters(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc) return base::Errorf("nftacct: parse json: %w", doc.error());
  auto objects = Objects(*doc);
  if (!objects) return base::Errorf("nftacct: parse json: %w", objects.error());
  Counters counters;
  for (const boost::json::object* obj : *objects) {
    const boost::json::value* counter = obj->if_contains("counter");
    const boost::json::value* name = counter != nullptr ? Member(*counter, "name") : nullptr;
    if (name == nullptr || !name->is_string()) continue;
    const std::string_view text = name->get_string();
    if (!text.starts_with("uid-")) continue;
    auto uid = base::ParseInt<uint32_t>(text.substr(4));
    if (!uid) continue;
    const boost::json::value* bytes = counter->get_object().if_contains("bytes");
    uint64_t n = 0;
    if (bytes != nullptr && !bytes->is_null()) {
      const auto v = Uint64(*bytes);
      if (!v)
        return base::Errorf("nftacct: parse counter %s: json: bytes is not an unsigned 64-bit number", text);
      n = *v;
    }
    counters.emplace(*uid, n);
  }
  return counters;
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
