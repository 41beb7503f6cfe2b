// Where the platform names come from: config.yaml, the host, and the settings an administrator
// changes while the panel runs (the stored mail host name and name servers, the name the mail
// stack was installed under, the paired mail node). They are read again for every judgement,
// so a name takes effect, and stays taken, from the moment it is set.
//
//   platformnames::Source names(cfg, repos.Settings, repos.DNS, repos.Mail);
//   auto list = names.List(ctx);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "panel/internal/services/platformnames/names.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::store {
class DNSRepo;
class MailRepo;
class SettingsRepo;
}  // namespace vestrion::store

namespace vestrion::platformnames {

// Config is what config.yaml and the host give.
struct Config {
  std::string PanelHostname;
  std::string MailHostname;
  std::vector<std::string> Nameservers;  // the configured defaults
  // The operating system's host name; empty: none.
  std::function<std::string()> SystemHostname;
};

class Source {
 public:
  Source(Config config, store::SettingsRepo& settings, store::DNSRepo& dns, store::MailRepo& mail);

  // List gives every platform name in force, each once, the configured ones first. It fails
  // only when the store cannot be read: a judgement without the stored names would let them
  // pass.
  base::Result<std::vector<Name>> List(const base::Context& ctx) const;

 private:
  Config config_;
  store::SettingsRepo* settings_;
  store::DNSRepo* dns_;
  store::MailRepo* mail_;
};

}  // namespace vestrion::platformnames
