// Webmail sign-on: the token store, the panel's server-side login to the webmail, and the two
// routes: the sign-on address for a mailbox, and the page that spends it.
#include "panel/internal/api/mail/webmail.h"

#include <algorithm>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/mail/handlers.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/rpc/messages_roundcube.h"

namespace vestrion::api::mail {
namespace {

// Signs a user in to Roundcube without asking for the mailbox password. WebmailLogin checks the
// mailbox and the mail stack, then has WebmailTokens issue a short-lived, single-use token bound
// to the mailbox address. WebmailSSOPage spends that token, fetches the master password from the
// agent and lets WebmailServerLogin load and submit the login form as a browser would. A CookieJar
// carries the session between those two requests, and the page hands the resulting cookies to the
// user's browser before redirecting. The token map is the shared state, guarded by a mutex.
constexpr size_t kTokenBytes = 24;
// One budget for the whole login: the form request and the submission share it.
constexpr auto kLoginDeadline = std::chrono::seconds(5);

// --- Cookies the webmail sets, kept as a browser would for one host -------------------------

struct StoredCookie {
  std::string Name;
  std::string Value;
  // Decides which requests carry the cookie and, together with Name, identifies it: two cookies of
  // the same name under different paths exist side by side.
  std::string Path;
};

// The result has at least one element, even for an empty string, so callers may use front()
// without a check. "a;b;" gives "a", "b" and an empty part.
std::vector<std::string_view> SplitSemicolons(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(';');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Meant for attribute names, whose case does not matter; the names of cookies themselves are
// compared exactly. The casts are needed because std::tolower is undefined for negative char
// values.
bool CookieNameIs(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// DefaultPath is the path a cookie without one gets: the request path up to its last slash.
std::string DefaultPath(std::string_view request_path) {
  // For "/webmail/" the last slash is at index 8 and the result is "/webmail". A path whose one
  // slash comes first, or that has none, gives "/".
  const size_t slash = request_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(request_path.substr(0, slash));
}

bool PathMatches(std::string_view request_path, std::string_view cookie_path) {
  // A bare prefix is not enough. "/webmail" covers "/webmail" and "/webmail/x", where a slash
  // follows, but not "/webmail2". A cookie path ending in a slash, such as "/", covers whatever
  // starts with it.
  if (!request_path.starts_with(cookie_path)) return false;
  return request_path.size() == cookie_path.size() || cookie_path.ends_with('/') ||
         request_path[cookie_path.size()] == '/';
}

// Holds the cookies of one host for the length of one login. Path and Max-Age are the attributes
// it acts on; others, Domain and Expires among them, are ignored.
class CookieJar {
 public:
  // Take keeps the cookies of an answer to a request for request_path; a cookie with a
  // Max-Age of zero or less removes the one it names.
  void Take(const httpclient::Response& answer, std::string_view request_path) {
    for (const auto& [name, value] : answer.Headers) {
      // The comparison is exact, so it depends on the client giving header names in lower case.
      // Several cookies arrive as several headers, and they are applied in order.
      if (name == "set-cookie") TakeOne(value, request_path);
    }
  }

  std::vector<WebmailCookie> For(std::string_view request_path) const {
    std::vector<WebmailCookie> out;
    for (const StoredCookie& c : cookies_) {
      if (PathMatches(request_path, c.Path)) out.push_back({c.Name, c.Value});
    }
    return out;
  }

  // Builds a value such as "a=1; b=2". An empty result means that no cookie matches the path, and
  // the caller then leaves the header out.
  std::string Header(std::string_view request_path) const {
    std::string out;
    for (const WebmailCookie& c : For(request_path)) {
      if (!out.empty()) out += "; ";
      out += c.Name + "=" + c.Value;
    }
    return out;
  }

 private:
  void TakeOne(std::string_view line, std::string_view request_path) {
    std::vector<std::string_view> parts = SplitSemicolons(line);
    const std::string_view pair = base::Trim(parts.front());
    const size_t eq = pair.find('=');
    // A line without "=" or with an empty name is dropped. The first "=" divides the pair, so
    // "a=b=c" is the cookie a with the value "b=c".
    if (eq == std::string_view::npos || eq == 0) return;
    StoredCookie c{.Name = std::string(base::Trim(pair.substr(0, eq))),
                   .Value = std::string(base::Trim(pair.substr(eq + 1))),
                   .Path = DefaultPath(request_path)};
    bool expired = false;
    // Part 0 is the name and value pair, so attributes start at 1. If one is repeated, the later
    // one wins.
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string_view attr = base::Trim(parts[i]);
      const size_t at = attr.find('=');
      // An attribute without "=", such as Secure, becomes a key with an empty value, because
      // substr up to npos takes the whole text.
      const std::string_view key = base::Trim(attr.substr(0, at));
      const std::string_view val = at == std::string_view::npos ? "" : base::Trim(attr.substr(at + 1));
      // A path that does not start with a slash is ignored, and the default derived from the
      // request stays.
      if (CookieNameIs(key, "path") && val.starts_with('/')) c.Path = std::string(val);
      if (CookieNameIs(key, "max-age"))
        expired = val.starts_with('-') || val.find_first_not_of('0') == val.npos;
    }
    // The old cookie goes first in either case: an expired line then adds nothing, which deletes
    // it, and a live one takes its place. That is how a session value set by the login answer
    // replaces the one from the form page.
    std::erase_if(cookies_,
                  [&](const StoredCookie& old) { return old.Name == c.Name && old.Path == c.Path; });
    if (!expired) cookies_.push_back(std::move(c));
  }

  std::vector<StoredCookie> cookies_;
};

// --- The login form ---------------------------------------------------------------------

bool WordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// ValueAt reads value="..." at pos when a word boundary stands before it.
std::optional<std::string_view> ValueAt(std::string_view page, size_t pos) {
  constexpr std::string_view kValue = "value=\"";
  if (!page.substr(pos).starts_with(kValue)) return std::nullopt;
  // Rejects matches inside a longer word: in xvalue="1" or _value="1" the character before is a
  // word character. A space or a quote before it is accepted.
  if (pos > 0 && WordChar(page[pos - 1])) return std::nullopt;
  const size_t start = pos + kValue.size();
  const size_t end = page.find('"', start);
  // An unclosed quote yields nothing rather than the rest of the page.
  if (end == std::string_view::npos) return std::nullopt;
  return page.substr(start, end - start);
}

// TokenAfterName: name="_token", then within the same tag a value attribute.
std::optional<std::string_view> TokenAfterName(std::string_view page) {
  constexpr std::string_view kName = "name=\"_token\"";
  // Goes through the occurrences in turn, because one whose tag has no value attribute must not
  // hide a later one that does.
  for (size_t at = page.find(kName); at != std::string_view::npos; at = page.find(kName, at + 1)) {
    const size_t from = at + kName.size();
    // The bound keeps the search inside the same tag, so the value of the next input is not taken
    // by mistake. With no closing bracket, the end of the page serves as the bound.
    const size_t tag_end = std::min(page.find('>', from), page.size());
    for (size_t v = page.find("value=\"", from); v != std::string_view::npos && v < tag_end;
         v = page.find("value=\"", v + 1)) {
      if (auto value = ValueAt(page, v)) return value;
    }
  }
  return std::nullopt;
}

// TokenBeforeName: a value attribute, then within the same tag name="_token".
std::optional<std::string_view> TokenBeforeName(std::string_view page) {
  for (size_t v = page.find("value=\""); v != std::string_view::npos; v = page.find("value=\"", v + 1)) {
    auto value = ValueAt(page, v);
    if (!value) continue;
    // Index just past the closing quote, found from where the view lies within the page. In <input
    // value="abc" name="_token"> the attribute starts at 7 and its text at 14, so this is 14 + 3 +
    // 1 = 18.
    const size_t after = static_cast<size_t>(value->data() - page.data()) + value->size() + 1;
    const size_t tag_end = std::min(page.find('>', after), page.size());
    const size_t name = page.find("name=\"_token\"", after);
    // A name found beyond the bracket belongs to another field, so the loop moves on to the next
    // value attribute.
    if (name != std::string_view::npos && name < tag_end) return value;
  }
  return std::nullopt;
}

// Encodes for a form body, where a space becomes "+": "a b&c" turns into "a+b%26c". Without it, an
// "&" or "=" in the password would split the field and the login would send the wrong credentials.
std::string FormEscape(std::string_view s) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// LoginForm is the login form's body, its fields in the order of their names.
std::string LoginForm(std::string_view token, const WebmailLoginRequest& req) {
  // The views point into the token and the request, which outlive this call. Empty fields are
  // still sent, as in "_timezone=".
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"_action", "login"}, {"_pass", req.Password}, {"_task", "login"}, {"_timezone", ""}, {"_token", token},
      {"_url", ""},         {"_user", req.User}};
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += std::string(key) + "=" + FormEscape(value);
  }
  return out;
}

// --- The routes -------------------------------------------------------------------------

constexpr std::string_view kNotInstalled =
    "webmail is not installed on this server. Ask your admin to install Roundcube.";
constexpr std::string_view kMailNotRunning =
    "mail is not running on this server, so webmail cannot open a mailbox.";
constexpr std::string_view kNoPanelHost =
    "webmail opens only under the panel's own host name, and panel_hostname is not set";
constexpr std::string_view kUnavailable = "Webmail is temporarily unavailable.";
constexpr std::string_view kLoginFailed = "Could not sign in to webmail. Please try again.";

// The message goes into the markup as it is, so it has to be fixed text such as the constants
// above, not input. no-store keeps a passing failure from being shown again from a cache.
void ErrorPage(httpserver::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // The browser came here from a mailbox's page: the way back is on the page.
  (void)w.Write(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Webmail</title></head><body>"
      "<main><h1>Webmail did not open</h1><p>" +
      std::string(message) + "</p><p><a href=\"/mail\">Back to Mail</a></p></main></body></html>\n");
}

}  // namespace

// --- WebmailTokens ----------------------------------------------------------------------

WebmailTokens::WebmailTokens(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

// A null clock means the real time. Expiry and purging both read this one source, so they cannot
// disagree about what time it is.
base::Time WebmailTokens::Now() const {
  return clock_ ? clock_->Now() : base::Time::Now();
}

base::Result<std::string> WebmailTokens::Put(const std::string& address) {
  auto raw = base::RandomBytes(kTokenBytes);
  if (!raw) return raw.error();
  // Hex doubles the length: 24 random bytes become 48 characters that need no escaping in the
  // sign-on address.
  std::string token = base::HexEncode(*raw);
  const std::scoped_lock lock(mu_);
  tokens_.insert_or_assign(token, Entry{.Address = address, .ExpiresAt = Now().Add(kWebmailTokenLife)});
  const base::Time now = Now();
  // Tokens that nobody spent are purged when the next one is issued; there is no timer. A token
  // exactly at its expiry time is kept here and accepted by Consume as well.
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.ExpiresAt < now; });
  return token;
}

std::optional<std::string> WebmailTokens::Consume(std::string_view token) {
  const std::scoped_lock lock(mu_);
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  // Erased before the expiry test and under the same lock as the lookup, so of two simultaneous
  // requests just one gets the address, and an expired token is removed too. The caller cannot
  // tell unknown, spent and expired apart.
  tokens_.erase(it);
  if (Now() > entry.ExpiresAt) return std::nullopt;
  return std::move(entry.Address);
}

// Counts what is stored, including expired tokens that have not been purged yet.
size_t WebmailTokens::Size() const {
  const std::scoped_lock lock(mu_);
  return tokens_.size();
}

// --- The server-side login --------------------------------------------------------------

std::string ExtractLoginToken(std::string_view page) {
  // The attributes may stand in either order within the tag, so both are tried, name first. An
  // empty result is not an error here: the login is then submitted with an empty _token.
  if (auto value = TokenAfterName(page)) return std::string(*value);
  if (auto value = TokenBeforeName(page)) return std::string(*value);
  return {};
}

base::Result<std::vector<WebmailCookie>> WebmailServerLogin(const base::Context& ctx,
                                                            httpclient::Client& client,
                                                            const WebmailLoginRequest& req) {
  CookieJar jar;
  constexpr std::string_view kPage = "/webmail/";
  // The page has to be loaded first, because its hidden token and its session cookie belong
  // together and the submission must return both. The URL leads to the given base, while the Host
  // header names the site.
  httpclient::Request page{
      .Method = "GET", .URL = req.Base + std::string(kPage), .Headers = {{"Host", req.Host}}};
  auto form = client.Do(ctx, page);
  if (!form) return form.error();
  jar.Take(*form, kPage);

  httpclient::Request login{
      .Method = "POST",
      .URL = req.Base + "/webmail/?_task=login&_action=login",
      .Headers = {{"Host", req.Host}, {"Content-Type", "application/x-www-form-urlencoded"}},
      .Body = LoginForm(ExtractLoginToken(form->Body), req)};
  if (const std::string cookies = jar.Header(kPage); !cookies.empty())
    login.Headers.emplace_back("Cookie", cookies);
  auto answer = client.Do(ctx, login);
  if (!answer) return answer.error();
  // Taken into the same jar, so the cookies returned below are those of both answers after
  // replacements and removals.
  jar.Take(*answer, kPage);

  std::vector<WebmailCookie> cookies = jar.For(kPage);
  // Success is judged by a non-empty session authentication cookie, not by the status code, which
  // is not examined.
  const bool signed_in = std::ranges::any_of(
      cookies, [](const WebmailCookie& c) { return c.Name == "roundcube_sessauth" && !c.Value.empty(); });
  if (!signed_in) return base::New("webmail: roundcube rejected the master login");
  return cookies;
}

// --- Handlers ---------------------------------------------------------------------------

base::Result<Answer> WebmailLogin(const MailRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto box = d.Mail.GetMailbox(r.Context(), *id);
  if (!box) return handler::NotFoundAs(box.error(), "mailbox not found");
  // Someone else's mailbox gets the same answer as a missing one, so ids cannot be probed for
  // existence.
  if (!OwnAccountOrAdmin(r, box->AccountID)) return handler::APIError(404, "not_found", "mailbox not found");
  if (d.Agent == nullptr) return handler::APIError(500, "agent_error", "the agent is not connected");
  auto status = d.Agent->RoundcubeStatus(r.Context(), rpc::RoundcubeStatusReq{});
  if (!status) return handler::Relabel(status.error(), 500, "agent_error");
  if (!status->Installed) return handler::APIError(409, "not_installed", std::string(kNotInstalled));
  // The webmail is served by the panel's own vhost alone: without one the sign-on's address
  // leads nowhere.
  if (d.PanelHostname.empty()) return handler::APIError(409, "no_panel_hostname", std::string(kNoPanelHost));
  // Without Dovecot the sign-on page could only answer 502: refuse here, in words.
  auto stack = LocalStack(d, r.Context());
  if (!stack) return handler::Relabel(stack.error(), 500, "internal");
  if (!stack->Running()) return handler::APIError(409, "mail_not_running", std::string(kMailNotRunning));
  // Issued after the checks above, so a mailbox that cannot be opened gets no token. The token
  // stands for the address alone; no password is stored with it.
  auto token = d.Tokens->Put(box->Address);
  if (!token) return handler::Relabel(token.error(), 500, "internal");
  Audit(d.Settings, r, "mail.webmail_sso", "mailbox:" + std::to_string(box->ID), "ok", "");
  return handler::JSON(200, WebmailLoginResponse{.URL = "/webmail-sso?token=" + *token});
}

void WebmailSSOPage(const MailRoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string token = r.Query("token");
  if (token.empty()) {
    httpserver::Error(w, "missing token", 400);
    return;
  }
  // The token is spent before the steps that can fail, so after a 502 below a reload gives 410 and
  // a new sign-on has to be started from the mailbox.
  const std::optional<std::string> address = d.Tokens->Consume(token);
  if (!address) {
    httpserver::Error(w, "token expired or already used", 410);
    return;
  }
  if (d.Agent == nullptr || d.WebmailClient == nullptr) {
    ErrorPage(w, 502, kUnavailable);
    return;
  }
  // The master password together with the suffix added to the address signs in to that mailbox, so
  // the user's own password is not needed.
  auto master = d.Agent->RoundcubeMasterPass(r.Context(), rpc::RoundcubeMasterPassReq{});
  if (!master) {
    ErrorPage(w, 502, kUnavailable);
    return;
  }
  // The limit is derived from the request's context, so the login also ends early if that context
  // does. The agent call above does not count towards it.
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kLoginDeadline);
  auto cookies =
      WebmailServerLogin(ctx, *d.WebmailClient,
                         {.Base = std::string(kWebmailBase),
                          .Host = d.MailHostname.empty() ? std::string("localhost") : d.MailHostname,
                          .User = *address + std::string(kWebmailMasterSuffix),
                          .Password = master->Password});
  // Released as soon as the login returns, before the result is examined, so the failure path does
  // not skip it.
  cancel();
  if (!cookies) {
    // The cause goes to the log while the browser gets a general message.
    d.Log.Warn("webmail sso: server-side login failed", {{"address", *address}, {"err", cookies.error()}});
    ErrorPage(w, 502, kLoginFailed);
    return;
  }
  for (const WebmailCookie& c : *cookies) {
    // Name and value come from the webmail, but the attributes are set anew, since the jar does
    // not keep them all. Path=/webmail covers the redirect target "/webmail/". Add gives each
    // cookie its own header, where Set would keep just the last.
    w.Header().Add("Set-Cookie", c.Name + "=" + c.Value + "; Path=/webmail; Secure; HttpOnly; SameSite=Lax");
  }
  w.Header().Set("Cache-Control", "no-store");
  // 303 makes the browser fetch the webmail with GET, and the address it ends on no longer carries
  // the token.
  httpserver::Redirect(w, r, "/webmail/", 303);
}

}  // namespace vestrion::api::mail
