// The account file, the userdata YAML files, the flat domain lists and the domain list that
// the manifest gets from them.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/cpanel/cpanel.h"

namespace vestrion::cpanel {

namespace {

// 64 KiB; a longer line makes ParseCPUser fail as a whole.
constexpr size_t kMaxAccountLine = size_t{64} << 10;

// The pieces are views into text, which must outlive them. Text ending in a newline gives a last
// empty piece and a "\r" stays on its line, so callers trim and skip blanks.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// Scalar reads a text value; null or absent gives "".
std::string Scalar(const YAML::Node& n) {
  if (!n || n.IsNull()) return {};
  return n.as<std::string>();
}

// A value that is present but not a list makes as() throw; the parsers below turn that into an
// error.
std::vector<std::string> List(const YAML::Node& n) {
  if (!n || n.IsNull()) return {};
  return n.as<std::vector<std::string>>();
}

// An empty document loads as null and is let through, so callers must test for null before reading
// keys. Any other root that is not a mapping throws.
YAML::Node LoadMap(std::string_view text) {
  YAML::Node root = YAML::Load(std::string(text));
  if (!root.IsNull() && !root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
  return root;
}

// Makes one path segment of a domain name: each ".." and each "/" becomes a single "_", so
// bad/..name gives bad__name. Single dots stay, as in shop.net.
std::string SanitizePathSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "..") {
      out += '_';
      ++i;
    } else {
      out += s[i] == '/' ? '_' : s[i];
    }
  }
  return out;
}

}  // namespace

base::Result<CPUser> ParseCPUser(std::string_view text) {
  CPUser u;
  const base::Error err = importparse::ForEachLine(text, kMaxAccountLine, [&](std::string_view raw) {
    const std::string_view line = base::Trim(raw);
    if (line.empty() || line.starts_with('#')) return;
    const size_t eq = line.find('=');
    // Also drops lines with nothing before the "=", so Raw has no empty key.
    if (eq == std::string_view::npos || eq == 0) return;
    const std::string key(base::Trim(line.substr(0, eq)));
    const std::string value(base::Trim(line.substr(eq + 1)));
    // Raw keeps every pair, including empty values and keys not handled below; a repeated key
    // keeps its last value.
    u.Raw[key] = value;
    if (key == "USER") {
      u.Username = value;
    } else if (key == "DOMAIN" || key == "MAIN_DOMAIN") {
      // The first non-empty value of either key wins, whereas the other single fields take the
      // last one.
      if (u.MainDomain.empty()) u.MainDomain = value;
    } else if (key == "IP") {
      u.IP = value;
    } else if (key == "CONTACTEMAIL") {
      u.ContactEmail = value;
    } else if (key == "PLAN") {
      u.Plan = value;
    } else if (key == "STARTDATE") {
      u.StartDate = value;
    } else if (key.starts_with("DNS") && !value.empty()) {
      // Filled in file order from DNS, DNS1 and so on; the digits are not used for sorting. Empty
      // values are left out here but remain in Raw.
      u.DNS.push_back(value);
    }
  });
  if (err) return err;
  return u;
}

// An empty document gives an empty result, not an error. Syntax errors and values of the wrong
// shape both arrive as exceptions and leave as one error with a fixed prefix, so no YAML exception
// reaches the caller.
base::Result<UserdataMain> ParseMain(std::string_view yaml) {
  try {
    const YAML::Node root = LoadMap(yaml);
    UserdataMain m;
    if (root.IsNull()) return m;
    m.MainDomain = Scalar(root["main_domain"]);
    // Maps each addon domain to the subdomain behind it, the form DomainEmitter relies on to leave
    // out such subdomains.
    if (const YAML::Node addons = root["addon_domains"]; addons && !addons.IsNull()) {
      m.AddonDomains = addons.as<std::map<std::string, std::string>>();
    }
    m.SubDomains = List(root["sub_domains"]);
    m.ParkedDomains = List(root["parked_domains"]);
    return m;
  } catch (const std::exception& e) {
    return base::Errorf("cpanel.userdata: parse main: %w", base::New(e.what()));
  }
}

base::Result<UserdataDomain> ParseDomain(std::string_view yaml) {
  try {
    const YAML::Node root = LoadMap(yaml);
    UserdataDomain d;
    if (root.IsNull()) return d;
    d.DocumentRoot = Scalar(root["documentroot"]);
    d.PHPVersion = Scalar(root["phpversion"]);
    d.ServerName = Scalar(root["servername"]);
    d.ServerAlias = Scalar(root["serveralias"]);
    d.HomeDir = Scalar(root["homedir"]);
    d.UserDirs = List(root["user_dirs"]);
    return d;
  } catch (const std::exception& e) {
    return base::Errorf("cpanel.userdata: parse domain: %w", base::New(e.what()));
  }
}

std::map<std::string, std::string> ParseKeyValueFile(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string_view raw : SplitLines(text)) {
    const std::string_view line = base::Trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A later line replaces an earlier one with the same key. Unlike ParseCPUser, a line such as
    // "=v" is kept, under the empty key.
    out[std::string(base::Trim(line.substr(0, eq)))] = std::string(base::Trim(line.substr(eq + 1)));
  }
  return out;
}

std::vector<std::string> ParseFlatList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view raw : SplitLines(text)) {
    const std::string_view line = base::Trim(raw);
    if (!line.empty() && !line.starts_with('#')) out.emplace_back(line);
  }
  return out;
}

// Turns an absolute document root into one relative to the home directory. With home /home/bob,
// /home/bob/public_html/shop gives public_html/shop and /home/bob itself gives "".
std::string RebaseDocroot(std::string_view docroot, std::string_view home) {
  if (docroot.empty()) return {};
  if (!home.empty() && docroot.starts_with(home)) {
    docroot.remove_prefix(home.size());
    if (docroot.starts_with('/')) docroot.remove_prefix(1);
    return std::string(docroot);
  }
  constexpr std::string_view kHome = "/home/";
  // Handles a root recorded under a different account directory: /home/alice/public_html gives
  // public_html. Without a slash after the account, as in /home/alice, the path is returned
  // unchanged.
  if (docroot.starts_with(kHome)) {
    const std::string_view rest = docroot.substr(kHome.size());
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) return std::string(rest.substr(slash + 1));
  }
  return std::string(docroot);
}

std::string NormalisePHPVersion(std::string_view v) {
  std::string s = base::AsciiLower(base::Trim(v));
  // Each prefix is removed at most once and in this order, so ea-alt-php83 is reduced to 83; php
  // has to come last because the others precede it.
  for (const std::string_view p : {"ea-", "alt-", "php"}) {
    if (s.starts_with(p)) s.erase(0, p.size());
  }
  if (s.size() < 2 || s.find('.') != std::string::npos) return s;
  // Two characters split after the first, longer ones after the second: 74 gives 7.4 and 811 gives
  // 81.1. Text with a dot or a single character has already been returned as it is.
  s.insert(s.size() == 2 ? 1 : 2, ".");
  return s;
}

namespace {

// Builds the domain list in fixed groups: primary, addons, subdomains, parked. The order matters,
// because the parked step skips names already emitted.
class DomainEmitter {
 public:
  explicit DomainEmitter(const DomainInputs& in) : in_(in) {}

  std::vector<archive::Domain> Emit() {
    std::set<std::string> emitted;
    std::vector<archive::Domain> out;
    const auto add = [&](const std::string& name, const char* type, const std::string& parent) {
      out.push_back(Build(name, type, parent));
      emitted.insert(name);
    };
    // Without a main domain there is no primary entry, and the addon and parked entries get an
    // empty parent.
    if (!in_.MainDomain.empty()) add(in_.MainDomain, "primary", "");
    std::set<std::string> backing;
    for (const auto& [addon, sub] : in_.Addons) {
      add(addon, "addon", in_.MainDomain);
      backing.insert(sub);
    }
    for (const auto& [sub, root] : in_.Subdomains) {
      // A subdomain that backs an addon is already represented by it: with shop.net mapped to
      // shop.example.com, only shop.net is listed.
      if (!backing.contains(sub)) add(sub, "subdomain", ResolveParent(sub));
    }
    // The set removes duplicates and gives a sorted order.
    const std::set<std::string> parked(in_.Parked.begin(), in_.Parked.end());
    for (const std::string& p : parked) {
      if (!emitted.contains(p)) add(p, "parked", in_.MainDomain);
    }
    return out;
  }

 private:
  // The longest listed name that name is a subdomain of; the main domain otherwise.
  std::string ResolveParent(const std::string& name) const {
    std::string best;
    const auto consider = [&](const std::string& c) {
      if (c.empty() || c == name || c.size() <= best.size()) return;
      // The character before the suffix must be a dot, so x.shop.net belongs to shop.net but
      // myshop.net does not. Shorter candidates were refused above, so the longest match stays.
      if (name.size() > c.size() && name.ends_with(c) && name[name.size() - c.size() - 1] == '.') best = c;
    };
    consider(in_.MainDomain);
    for (const auto& [a, _] : in_.Addons) consider(a);
    for (const auto& [s, _] : in_.Subdomains) consider(s);
    return best.empty() ? in_.MainDomain : best;
  }

  // The document root comes from the first source that has one: the domain's config, then for
  // subdomains the path listed with them, then a default. An empty string counts as not set at
  // each stage.
  archive::Domain Build(const std::string& name, const std::string& type, const std::string& parent) const {
    archive::Domain d{.Name = name, .Type = type, .ParentName = parent};
    const auto cfg = in_.Configs.find(name);
    if (cfg != in_.Configs.end()) d.Docroot = cfg->second.Docroot;
    if (d.Docroot.empty() && type == "subdomain") {
      if (const auto s = in_.Subdomains.find(name); s != in_.Subdomains.end()) d.Docroot = s->second;
    }
    if (d.Docroot.empty()) d.Docroot = DefaultDocroot(name, type);
    // A missing config and an empty version both fall back to 8.3.
    d.PHPVersion = cfg != in_.Configs.end() && !cfg->second.PHPVersion.empty()
                       ? NormalisePHPVersion(cfg->second.PHPVersion)
                       : "8.3";
    return d;
  }

  static std::string DefaultDocroot(const std::string& name, const std::string& type) {
    if (type == "addon") return "public_html/" + SanitizePathSegment(name);
    // Uses only the first label, so a.blog.example.com gives public_html/a, whereas an addon keeps
    // its full name.
    if (type == "subdomain") return "public_html/" + SanitizePathSegment(name.substr(0, name.find('.')));
    return "public_html";
  }

  // Held by reference, so the inputs must outlive the emitter; EmitDomains uses it within a single
  // call.
  const DomainInputs& in_;
};

}  // namespace

std::vector<archive::Domain> EmitDomains(const DomainInputs& in) {
  return DomainEmitter(in).Emit();
}

}  // namespace vestrion::cpanel
