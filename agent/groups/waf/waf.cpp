/*
 * Changes the ModSecurity engine mode by rewriting the SecRuleEngine lines of one configuration
 * file and having nginx take up the result. A request is checked, the file is read and rewritten
 * in memory, and it goes to disk only if the text differs. Since nginx tests the file in place,
 * the write has to come before the test, and the old text stays in memory until the test has
 * passed.
 */
#include "agent/groups/waf/waf.h"

#include "agent/host/conffile/conffile.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::waf {
namespace {

constexpr std::string_view kEngine = "SecRuleEngine";

bool IsEngineLine(std::string_view line) {
  // The size check guards the index after it: a bare "SecRuleEngine" has no character 13 to look
  // at.
  return line.starts_with(kEngine) && line.size() > kEngine.size() &&
         (line[kEngine.size()] == ' ' || line[kEngine.size()] == '\t');
}

// Group owns the nginx manager the handlers use.
class Group final : public HandlerGroup {
 public:
  explicit Group(const NodeDeps& deps)
      : nginx_(deps.Runner, nginx::Config{}), handlers_(deps.Logger, nginx_) {}
  void Register(Dispatcher& d) override { handlers_.Register(d); }

 private:
  // Declared before handlers_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  nginx::Manager nginx_;
  Handlers handlers_;
};

}  // namespace

bool IsMode(std::string_view mode) {
  // The mode is pasted into the file unquoted, so the exact match also keeps line breaks and
  // further directives out.
  return mode == "On" || mode == "DetectionOnly" || mode == "Off";
}

std::pair<std::string, int> SetEngineMode(std::string_view text, std::string_view mode) {
  std::string out;
  out.reserve(text.size() + 16);
  int replaced = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (IsEngineLine(line)) {
      // Whatever followed the old mode (a comment, a carriage return) goes with it.
      out += kEngine;
      out += ' ';
      out += mode;
      ++replaced;
    } else {
      out += line;
    }
    // A last line without a line feed ends here and gains none, so "SecRuleEngine On" becomes
    // "SecRuleEngine Off" with nothing after it.
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return {std::move(out), replaced};
}

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::WAFSetMode>(*this, "waf_set_mode");
}

base::Result<rpc::WAFSetModeResp> Handlers::WAFSetMode(const base::Context& ctx,
                                                       const rpc::WAFSetModeReq& req) {
  if (!IsMode(req.Mode)) {
    return base::Errorf("waf_set_mode: invalid mode %q (want On|DetectionOnly|Off)", req.Mode);
  }
  auto old_text = base::ReadFile(conf_);
  if (!old_text) return base::Errorf("waf_set_mode: read %s: %w", conf_, old_text.error());
  auto [new_text, engines] = SetEngineMode(*old_text, req.Mode);
  if (engines == 0) return base::Errorf("waf_set_mode: no SecRuleEngine directive in %s", conf_);
  auto changed = conffile::WriteIfChanged(conf_, new_text);
  if (!changed) return base::Errorf("waf_set_mode: write: %w", changed.error());
  if (*changed) {
    if (auto tested = nginx_.TestConfig(ctx); !tested) {
      // Put back what nginx runs with; a failure here leaves nothing better to report.
      (void)base::WriteFileAtomic(conf_, *old_text, {.Mode = 0644});
      return base::Errorf("waf_set_mode: nginx test failed, rolled back: %w", tested.error());
    }
    if (auto reloaded = nginx_.Reload(ctx); !reloaded) {
      return base::Errorf("waf_set_mode: reload: %w", reloaded.error());
    }
  }
  logger_.Info("waf: engine mode set", {{"mode", req.Mode}, {"changed", *changed}});
  return rpc::WAFSetModeResp{};
}

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Group>(deps);
}

}  // namespace vestrion::agent::waf
