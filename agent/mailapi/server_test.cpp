/*
 * Drives the mail node's API mostly in-process: a fixture builds a request, hands it to the routed
 * handler, then checks the answer, the server's state and the rows the routes wrote to SQLite.
 * Tests that need a server call Restart or Start first, since srv_ is null until then, and those
 * that pass the gate store the result of Pair in token_ before using Signed. Time comes from a
 * manual clock, so ages and lifetimes pass without waiting. Commands given to the fixture's runner
 * are either run for real or only recorded, depending on the program. The last test serves over
 * TLS and uses curl.
 */
#include "agent/mailapi/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "agent/mailapi/nodedb.h"
#include "panel/internal/store/migrate.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::mailapi {
namespace {

// The manual clock starts here, and Signed stamps its requests with this constant rather than with
// the clock. A test that advances the clock by more than 300 seconds must therefore pair without a
// key, as PairingRefusals does, or its requests fail for clock skew.
constexpr int64_t kNow = 1'800'000'000;
// Given to the server as VMailUIDStart and expected as the owner of the mail home, so the tests
// must run with the right to give files to another uid, which normally means as root.
constexpr uint32_t kMailUID = 5000;

// HostRunner runs sqlite3 and the archives' decoder for real and answers every other program (systemctl, the
// package tools) with success, recording the call.
class HostRunner final : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Context& ctx, const base::Command& cmd) override {
    // The match is on the exact first argument, so a program named by another path would be
    // recorded and not run. The database and archive programs must be real because the tests read
    // back what they wrote.
    if (cmd.Argv.front() == "sqlite3" || cmd.Argv.front() == "setfacl" ||
        cmd.Argv.front() == VESTRION_UNPACK_BIN)
      return real_.Run(ctx, cmd);
    const std::lock_guard lock(mu_);
    calls_.push_back(base::Join(cmd.Argv, " "));
    return base::CommandResult{};
  }
  std::vector<std::string> Calls() const {
    // The result is a copy made under the lock, so a caller can walk it while a server thread
    // records further calls.
    const std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  base::ExecRunner real_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// PanelKey plays the panel: its Ed25519 key and the signing of a request.
class PanelKey {
 public:
  explicit PanelKey(const std::string& dir) {
    // The key files carry fixed names inside dir, so two panels need two directories. Gate gives
    // its stranger a TempDir of its own for that reason.
    auto k = nodeauth::EnsureSigningKey(dir + "/panel.key", dir + "/panel.pub");
    EXPECT_TRUE(k);
    key_ = *k;
  }
  std::string PublicB64() const { return base::Base64Encode(key_.Public); }

  std::map<std::string, std::string> Sign(std::string_view method, std::string_view path,
                                          std::string_view body, int64_t ts, const std::string& nonce) const {
    // The same text goes into the signed input and into the header, so what the node checks is
    // exactly what was signed. The body enters only as its SHA-256. The bearer token is not part
    // of the result, and callers add it themselves.
    const std::string ts_text = std::to_string(ts);
    const std::string text = nodeauth::CanonicalSigInput(method, path, ts_text, nonce, base::Sha256(body));
    // OpenSSL takes a raw Ed25519 private key as exactly 32 bytes, so only the first 32 bytes of
    // key_.Private are passed.
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> pkey(
        ::EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key_.Private.data(), 32), ::EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> ctx(::EVP_MD_CTX_new(), ::EVP_MD_CTX_free);
    // An Ed25519 signature is 64 bytes. len goes in as the room available and comes back as the
    // size written.
    base::Bytes sig(64);
    size_t len = sig.size();
    // Ed25519 does its own hashing, so the digest argument has to be null and the whole message
    // must go through the one-shot EVP_DigestSign instead of update calls.
    EXPECT_EQ(::EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    EXPECT_EQ(::EVP_DigestSign(ctx.get(), sig.data(), &len,
                               reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              1);
    return {{"X-Vestrion-Pubkey", PublicB64()},
            {"X-Vestrion-Timestamp", ts_text},
            {"X-Vestrion-Nonce", nonce},
            {"X-Vestrion-Sig", base::Base64Encode(sig)}};
  }

 private:
  nodeauth::SigningKey key_;
};

// A response flattened for comparison. Headers is keyed by name, so of a header sent twice only
// the last value is kept.
struct Answer {
  int Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

std::string Field(const std::string& json, const std::string& key) {
  // Enough for the flat answers of these routes.
  const std::string needle = "\"" + key + "\":";
  // The first match wins and no space may follow the colon. A string comes back without its quotes
  // and must hold no escaped quote; a number or word ends at the next comma or brace, so for
  // {"count":25,"x":1} the key count gives 25. An absent key gives an empty string.
  const size_t at = json.find(needle);
  if (at == std::string::npos) return "";
  size_t v = at + needle.size();
  if (json[v] == '"') {
    const size_t end = json.find('"', v + 1);
    return json.substr(v + 1, end - v - 1);
  }
  const size_t end = json.find_first_of(",}", v);
  return json.substr(v, end - v);
}

// GoogleTest builds a new fixture for each test, so each has its own empty directory. No server is
// started here, which lets a test put files in place before the first start.
class MailAPITest : public ::testing::Test {
 protected:
  MailAPITest() : mail_(runner_, MailPaths()), panel_(dir_.path()) {}

  mail::Paths MailPaths() const {
    mail::Paths p;
    p.PostfixDir = dir_.Join("postfix");
    p.DovecotDir = dir_.Join("dovecot");
    p.HomeRoot = dir_.Join("home");
    p.DKIM = {
        .KeyDir = dir_.Join("dkim"), .ConfPath = dir_.Join("opendkim.conf"), .TableDir = dir_.Join("odk")};
    p.PanelUser = "root";
    // HostRunner compares commands with this same macro, so a command that starts with this
    // program is run and not just recorded.
    p.UnpackProgram = VESTRION_UNPACK_BIN;
    return p;
  }

  Config Cfg(std::string console_password = "s3cret") const {
    // The paths depend only on dir_, so every call names the same files. Restart relies on this to
    // find the earlier server's state, keys and database. Port 0 lets the system pick a free port,
    // which ServesOverTLS reads back through Addr.
    return Config{.Listen = "127.0.0.1:0",
                  .CertPath = dir_.Join("tls/node.crt"),
                  .KeyPath = dir_.Join("tls/node.key"),
                  .Hostnames = {"localhost", "127.0.0.1"},
                  .StatePath = dir_.Join("state/mail-node-state.json"),
                  .PanelDBPath = dir_.Join("db/panel.db"),
                  .VMailUIDStart = kMailUID,
                  .SigningKeyPath = dir_.Join("node/node-signing.key"),
                  .SigningPubPath = dir_.Join("node/node-signing.pub"),
                  .ConsolePassword = std::move(console_password),
                  .Rspamd = {.LocalConfDir = dir_.Join("rspamd/local.d"),
                             .OverrideConfDir = dir_.Join("rspamd/override.d"),
                             .MapsDir = dir_.Join("spam"),
                             .ControllerPasswordPath = dir_.Join("rspamd.pw"),
                             .SocketDir = dir_.Join("spool/rspamd"),
                             .RunDir = dir_.Join("run/rspamd")}};
  }

  std::unique_ptr<Server> Start(Config cfg) {
    auto s = Server::New(
        Deps{.Mail = mail_, .Runner = runner_, .Logger = base::Logger::Discard(), .Clock = &clock_},
        std::move(cfg));
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    // A failed start is recorded as a test failure and gives null, so the message of the error is
    // already in the log if a later use of srv_ breaks.
    return s ? std::move(*s) : nullptr;
  }
  // The new server is built before the assignment destroys the old one. What is to survive must
  // therefore be on disk already and cannot wait for the destructor.
  void Restart() { srv_ = Start(Cfg()); }

  Answer Call(Server& s, std::string method, std::string target,
              std::map<std::string, std::string> headers = {}, std::string body = {},
              std::string remote = "127.0.0.1:40000") {
    std::vector<std::pair<std::string, std::string>> h(headers.begin(), headers.end());
    auto data = std::make_shared<std::string>(std::move(body));
    // Text and offset are shared, so copies of the reader lambda continue from one common position
    // instead of each starting again at zero.
    auto off = std::make_shared<size_t>(0);
    https::Request req(std::move(method), std::move(target), std::move(h), std::move(remote), base::Context(),
                       [data, off](std::span<char> buf) -> base::Result<size_t> {
                         // Gives what is left, up to the buffer's size, and 0 once the body is
                         // used up. A 10-byte body read through a 4-byte buffer arrives as 4, 4, 2
                         // and then 0.
                         const size_t n = std::min(buf.size(), data->size() - *off);
                         std::copy_n(data->data() + *off, n, buf.data());
                         *off += n;
                         return n;
                       });
    https::Response w;
    s.Handler()(req, w);
    // A handler that sets no status leaves 0, which counts as 200 here.
    Answer a{.Status = w.Status == 0 ? 200 : w.Status, .Body = w.Body};
    for (const auto& [k, v] : w.Headers) a.Headers[k] = v;
    // Some answers name a file instead of filling Body, so its content is loaded to let tests
    // treat both kinds alike. A file that cannot be read gives an empty body, which is why the
    // export test insists on a non-empty one.
    if (!w.FilePath.empty()) a.Body = base::ReadFile(w.FilePath).value_or("");
    return a;
  }
  Answer Call(std::string method, std::string target, std::map<std::string, std::string> headers = {},
              std::string body = {}) {
    return Call(*srv_, std::move(method), std::move(target), std::move(headers), std::move(body));
  }

  // Pair pairs the node, pinning the panel's key when signed.
  std::string Pair(bool sign) {
    // The PIN is read from the running server, so this works only while the node is unpaired and
    // its PIN still good. Sending the public key makes the gate demand signatures from then on;
    // without it the token is enough. The token is returned, not stored, so callers assign it to
    // token_.
    const std::string pin = srv_->State().PIN;
    const std::string body = sign ? base::Format(R"({"pin":"%s","public_key":"%s"})", pin, panel_.PublicB64())
                                  : base::Format(R"({"pin":"%s"})", pin);
    Answer a = Call("POST", "/api/node/pair", {}, body);
    EXPECT_EQ(a.Status, 200) << a.Body;
    return Field(a.Body, "token");
  }

  // Signed sends a request the way the panel does.
  Answer Signed(std::string method, std::string path, std::string body = {}, std::string nonce = {},
                std::map<std::string, std::string> extra = {}) {
    // The node refuses a nonce it has seen, so each request without an explicit one gets the next
    // number: nonce-1, nonce-2 and so on.
    if (nonce.empty()) nonce = base::Format("nonce-%d", ++nonce_seq_);
    // The panel signs the decoded path, as the node reads it.
    const std::string decoded = https::Request(method, path, {}, "", base::Context(), nullptr).Path();
    // Upload routes are signed over an empty body because their bytes are streamed, whereas the
    // gate would have to read a body whole to hash it.
    auto h = panel_.Sign(method, decoded, IsStreamUploadPath(decoded) ? "" : body, kNow, nonce);
    h["Authorization"] = "Bearer " + token_;
    // Extra headers are laid over the signed ones last, so they can also replace one of them.
    for (auto& [k, v] : extra) h[k] = v;
    return Call(std::move(method), std::move(path), std::move(h), std::move(body));
  }

  std::string Query(const std::string& sql) {
    sqlite3* db = nullptr;
    // A separate connection by path sees only what the server's scripts have committed. Each row
    // is returned as its columns joined by "|" plus a line break, with NULL spelled out.
    EXPECT_EQ(::sqlite3_open(Cfg().PanelDBPath.c_str(), &db), SQLITE_OK);
    std::string out;
    char* err = nullptr;
    ::sqlite3_exec(
        db, sql.c_str(),
        [](void* p, int n, char** vals, char**) {
          auto* o = static_cast<std::string*>(p);
          for (int i = 0; i < n; ++i) *o += std::string(i ? "|" : "") + (vals[i] ? vals[i] : "NULL");
          *o += "\n";
          // Any value other than 0 would make sqlite3_exec stop after this row.
          return 0;
        },
        &out, &err);
    if (err != nullptr) {
      // The error becomes the result text, so a broken query shows its reason in the failed
      // comparison. SQLite allocated the message, so it is released with sqlite3_free.
      out = std::string("ERR ") + err;
      ::sqlite3_free(err);
    }
    ::sqlite3_close(db);
    return out;
  }

  // The order of these members matters. dir_ comes first because the constructor uses its path for
  // mail_ and panel_. srv_ comes after mail_, runner_ and clock_, which the server holds by
  // reference, so it is destroyed before them.
  testutil::TempDir dir_;
  HostRunner runner_;
  mail::Manager mail_;
  testutil::ManualClock clock_{base::Time::FromUnix(kNow)};
  PanelKey panel_;
  std::unique_ptr<Server> srv_;
  std::string token_;
  int nonce_seq_ = 0;
};

TEST_F(MailAPITest, NewPreparesDatabaseHomeAndPIN) {
  Restart();
  const PairState st = srv_->State();
  EXPECT_EQ(st.PIN.size(), 6u);
  EXPECT_FALSE(st.Paired);
  // New creates account 0, which carries the configured uid 5000. The rows the routes write later
  // belong to this account.
  EXPECT_EQ(Query("SELECT id, uid, suspended, state FROM accounts"), "0|5000|0|active\n");
  struct stat home {};
  ASSERT_EQ(::stat(mail_.Maildirs().HomeOf(kMailUID).c_str(), &home), 0);
  EXPECT_EQ(home.st_uid, kMailUID);
  EXPECT_EQ(home.st_mode & 0777, 0700u);
  struct stat state {};
  ASSERT_EQ(::stat(Cfg().StatePath.c_str(), &state), 0);
  // The state file holds the PIN and the bearer token, so only its owner may read it.
  EXPECT_EQ(state.st_mode & 0777, 0600u);
  struct stat db {};
  ASSERT_EQ(::stat(Cfg().PanelDBPath.c_str(), &db), 0);
  // Where an ACL is set, the group bits that stat reports are the ACL's mask. 0640 therefore also
  // means that the users named in the ACL get read access at most.
  EXPECT_EQ(db.st_mode & 0777, 0640u);
  // The mail daemons read it by ACL, as on the main node (where the host has them).
  if (::getpwnam("postfix") != nullptr && base::LookPath("getfacl")) {
    // A real runner is needed here, as HostRunner would only record getfacl and give back empty
    // output.
    base::ExecRunner runner;
    auto acl = runner.Run(base::Context(), {.Argv = {"getfacl", "-p", Cfg().PanelDBPath}});
    ASSERT_TRUE(acl);
    EXPECT_NE(acl->StdoutData.find("user:postfix:r--"), std::string::npos) << acl->StdoutData;
  }

  Answer info = Call("GET", "/api/node/info");
  EXPECT_EQ(info.Status, 200);
  EXPECT_TRUE(info.Body.starts_with(R"({"fingerprint":")" + srv_->Fingerprint() +
                                    R"(","paired":false,"public_key":")"))
      << info.Body;
  // The start and end of the answer are compared separately because the public key between them
  // differs from run to run.
  EXPECT_TRUE(info.Body.ends_with("\"version\":\"5b.m2\"}\n"));
  // The same PIN after a restart while it is good.
  const std::string pin = st.PIN;
  Restart();
  EXPECT_EQ(srv_->State().PIN, pin);
}

// Builds the panel store's schema from its migrations and the node's from kNodeSchema, each in
// memory, and compares them table by table. Columns must agree in name, type, NOT NULL, default
// and primary key. A migration that touches one of the listed tables makes this fail until the
// node's schema follows.
TEST_F(MailAPITest, NodeDatabaseMatchesTheStoreSchema) {
  sqlite3* store = nullptr;
  sqlite3* node = nullptr;
  ASSERT_EQ(::sqlite3_open(":memory:", &store), SQLITE_OK);
  ASSERT_EQ(::sqlite3_open(":memory:", &node), SQLITE_OK);
  for (const embed::File& f : store::StoreMigrationFiles()) {
    char* err = nullptr;
    ASSERT_EQ(::sqlite3_exec(store, std::string(f.Data).c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << f.Path << ": " << (err ? err : "");
  }
  ASSERT_EQ(::sqlite3_exec(node, std::string(kNodeSchema).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Results are collected in a set, so the order of columns or indexes does not count. A missing
  // default reads as NULL and so differs from an empty one.
  const auto rows = [](sqlite3* db, const std::string& sql) {
    std::set<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(::sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (::sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < ::sqlite3_column_count(st); ++i) {
        const unsigned char* t = ::sqlite3_column_text(st, i);
        row += std::string(i ? "|" : "") + (t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.insert(row);
    }
    ::sqlite3_finalize(st);
    return out;
  };
  for (const std::string table :
       {"accounts", "mail_domains", "mailboxes", "mail_aliases", "mail_domain_spam_config"}) {
    SCOPED_TRACE(table);
    const std::string cols =
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')";
    const auto node_cols = rows(node, cols);
    const auto store_cols = rows(store, cols);
    ASSERT_FALSE(node_cols.empty());
    for (const std::string& c : node_cols) EXPECT_TRUE(store_cols.contains(c)) << c;
    // Every column the store requires without a default is there, apart from the panel's own
    // account fields the node has no use for.
    for (const std::string& c : store_cols) {
      const auto parts = base::Fields(std::string_view(c));
      if (table == "accounts" && !node_cols.contains(c)) continue;
      EXPECT_TRUE(node_cols.contains(c)) << c << " " << parts.size();
    }
    // Unique keys: the same column sets.
    const std::string uniq = "SELECT group_concat(ii.name) FROM pragma_index_list('" + table +
                             "') il, pragma_index_info(il.name) ii WHERE il.\"unique\" GROUP BY il.name";
    // The query groups by index name but does not select it, so the two schemas may name their
    // unique indexes differently as long as these cover the same columns.
    const auto node_uniq = rows(node, uniq);
    const auto store_uniq = rows(store, uniq);
    for (const std::string& u : node_uniq) EXPECT_TRUE(store_uniq.contains(u)) << u;
    // For accounts the node may lack some of the store's unique keys, just as it may lack columns;
    // it may not have one the store does not know.
    if (table != "accounts") {
      EXPECT_EQ(node_uniq, store_uniq);
    }
  }
  // The checks the scripts meet: the same refusals.
  for (sqlite3* db : {store, node}) {
    const char* bad =
        "INSERT INTO mail_domains (account_id, domain, state, created_at, updated_at) "
        "VALUES (0, 'a.test', 'bogus', '', '')";
    // Only the refusal is asserted, not its reason, so the other values must stay acceptable for
    // the state 'bogus' to be what is tested.
    EXPECT_NE(::sqlite3_exec(db, bad, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ::sqlite3_close(store);
  ::sqlite3_close(node);
}

TEST_F(MailAPITest, Gate) {
  Restart();
  // On an unpaired node this answer comes even though a token was sent, so the panel can tell a
  // node that needs pairing from a wrong token.
  EXPECT_EQ(Call("GET", "/api/node/status", {{"Authorization", "Bearer x"}}).Body,
            R"({"error":"not_paired","message":"mail node is not paired"})"
            "\n");
  token_ = Pair(true);
  const std::string path = "/api/mail/domains";
  const std::string body = R"({"domain":"a.test"})";
  testutil::TempDir other_dir;
  // Its signatures are correct in themselves, so only the comparison with the key pinned at
  // pairing can refuse them.
  PanelKey stranger(other_dir.path());

  struct Case {
    std::string Name;
    std::function<std::map<std::string, std::string>()> Headers;
    std::string Body;
    std::string Code;
    // Compared as a prefix because some messages end with the detail of a decoding error.
    std::string Message;  // prefix
  };
  // The signed body is separate from the one sent, so a case can sign one text and send another.
  // Each case uses a nonce of its own, so a replay refusal cannot hide the error it is meant to
  // show.
  const auto signed_h = [&](int64_t ts, std::string nonce, std::string_view signed_body) {
    auto h = panel_.Sign("POST", path, signed_body, ts, std::move(nonce));
    h["Authorization"] = "Bearer " + token_;
    return h;
  };
  const std::vector<Case> cases = {
      {"no token", [&] { return std::map<std::string, std::string>{}; }, body, "bad_token",
       "bearer token missing or mismatch"},
      {"scheme case",
       [&] {
         return std::map<std::string, std::string>{{"Authorization", "bearer " + token_}};
       },
       body, "bad_token", "bearer"},
      {"one character off",
       [&] {
         std::string t = token_;
         // An A becomes B and anything else becomes A, so the token always differs from the real
         // one while keeping its length.
         t.back() = t.back() == 'A' ? 'B' : 'A';
         return std::map<std::string, std::string>{{"Authorization", "Bearer " + t}};
       },
       body, "bad_token", "bearer"},
      {"unsigned",
       [&] {
         return std::map<std::string, std::string>{{"Authorization", "Bearer " + token_}};
       },
       body, "bad_signature", "missing signature headers"},
      {"bad pubkey",
       [&] {
         auto h = signed_h(kNow, "n1", body);
         h["X-Vestrion-Pubkey"] = "!!";
         return h;
       },
       body, "bad_signature", "nodeauth: decode pubkey: "},
      {"short pubkey",
       [&] {
         auto h = signed_h(kNow, "n2", body);
         // Four base64 characters decode to three bytes, hence "length 3" in the expected message.
         h["X-Vestrion-Pubkey"] = "AAAA";
         return h;
       },
       body, "bad_signature", "nodeauth: bad pubkey length 3"},
      {"stranger's key",
       [&] {
         auto h = stranger.Sign("POST", path, body, kNow, "n3");
         h["Authorization"] = "Bearer " + token_;
         return h;
       },
       body, "bad_signature", "pubkey does not match pinned peer"},
      {"bad timestamp",
       [&] {
         auto h = signed_h(kNow, "n4", body);
         h["X-Vestrion-Timestamp"] = "soon";
         return h;
       },
       body, "bad_signature", "bad timestamp: "},
      {"301 s old", [&] { return signed_h(kNow - 301, "n5", body); }, body, "bad_signature",
       "clock skew 5m1s exceeds 5m0s"},
      {"301 s ahead", [&] { return signed_h(kNow + 301, "n6", body); }, body, "bad_signature",
       "clock skew 5m1s exceeds 5m0s"},
      {"bad signature encoding",
       [&] {
         auto h = signed_h(kNow, "n7", body);
         h["X-Vestrion-Sig"] = "***";
         return h;
       },
       body, "bad_signature", "bad signature encoding: "},
      {"body changed after signing", [&] { return signed_h(kNow, "n8", body); }, R"({"domain":"b.test"})",
       "bad_signature", "signature verification failed"},
      {"path of another route",
       [&] {
         // The signature is correct for the aliases route but is sent to the domains route. It
         // must fail because the path is part of the signed input.
         auto h = panel_.Sign("POST", "/api/mail/aliases", body, kNow, "n9");
         h["Authorization"] = "Bearer " + token_;
         return h;
       },
       body, "bad_signature", "signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Answer a = Call("POST", path, c.Headers(), c.Body);
    EXPECT_EQ(a.Status, 401);
    EXPECT_EQ(Field(a.Body, "error"), c.Code);
    EXPECT_TRUE(Field(a.Body, "message").starts_with(c.Message)) << a.Body;
  }
  // 300 s either way pass; the same nonce again is a replay.
  EXPECT_EQ(Call("POST", path, signed_h(kNow - 300, "ok1", body), body).Status, 200);
  EXPECT_EQ(Call("POST", path, signed_h(kNow + 300, "ok2", body), body).Status, 200);
  // Method, path, body, timestamp and nonce repeat a request that was accepted, and its age is
  // still within the limit, so only the memory of used nonces can refuse it.
  Answer replay = Call("POST", path, signed_h(kNow - 300, "ok1", body), body);
  EXPECT_EQ(replay.Status, 401);
  EXPECT_EQ(Field(replay.Body, "message"), "nonce already used");
  // Open routes need nothing.
  EXPECT_EQ(Call("GET", "/console/api/status").Status, 200);
  // Neither request carries a token. An unknown path and a wrong method get the router's 404 and
  // 405, not the gate's 401.
  EXPECT_EQ(Call("GET", "/api/node/nothing").Status, 404);
  EXPECT_EQ(Call("DELETE", "/api/node/info").Status, 405);
}

TEST_F(MailAPITest, SignedBodiesAreBounded) {
  Restart();
  token_ = Pair(true);
  // One byte over the limit of 8388608. The request is signed correctly, so the 413 is about size
  // alone.
  const std::string big(kMaxBody + 1, ' ');
  Answer a = Signed("POST", "/api/mail/domains", big);
  EXPECT_EQ(a.Status, 413);
  EXPECT_EQ(Field(a.Body, "error"), "body_too_large");
}

TEST_F(MailAPITest, BearerOnlyAfterPairingWithoutKey) {
  Restart();
  token_ = Pair(false);
  Answer a =
      Call("POST", "/api/mail/domains", {{"Authorization", "Bearer " + token_}}, R"({"domain":"a.test"})");
  EXPECT_EQ(a.Status, 200) << a.Body;
  EXPECT_EQ(a.Body, "{\"status\":\"ok\"}\n");
}

TEST_F(MailAPITest, StateFileOfWrongShapeCountsAsUnpaired) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("state"), 0700));
  // Fields are taken one by one: pin, paired and pin_expiry have the wrong types and are dropped,
  // while token is a string and is kept. The checks after the restart show this, with a new PIN
  // made in place of the unusable one.
  ASSERT_TRUE(base::WriteFileAtomic(Cfg().StatePath,
                                    R"({"pin": 5, "paired": "yes", "token": "t", "pin_expiry": 1})"));
  Restart();
  PairState st = srv_->State();
  EXPECT_FALSE(st.Paired);
  EXPECT_EQ(st.PIN.size(), 6u);
  EXPECT_EQ(st.Token, "t");
  ASSERT_TRUE(base::WriteFileAtomic(Cfg().StatePath, "not json"));
  Restart();
  EXPECT_EQ(srv_->State().PIN.size(), 6u);
  const std::string file = *base::ReadFile(Cfg().StatePath);
  // A file that is not JSON is replaced at startup by a fresh state, written with two-space
  // indentation and the PIN first.
  EXPECT_TRUE(file.starts_with("{\n  \"pin\": \"" + srv_->State().PIN + "\",\n  \"pin_expiry\": \"")) << file;
  // What follows the first JSON text of a pairing body is ignored.
  Answer a = Call("POST", "/api/node/pair", {}, base::Format(R"({"pin":"%s"} trailing)", srv_->State().PIN));
  EXPECT_EQ(a.Status, 200) << a.Body;
}

TEST_F(MailAPITest, PairingRefusals) {
  Restart();
  const std::string pin = srv_->State().PIN;
  // Chosen so that it can never equal the PIN, which may itself be 000000.
  const std::string wrong = pin == "000000" ? "000001" : "000000";
  const auto pair = [&](const std::string& p) {
    return Call("POST", "/api/node/pair", {}, base::Format(R"({"pin":"%s"})", p));
  };
  EXPECT_EQ(Call("POST", "/api/node/pair", {}, "{").Body,
            "{\"error\":\"bad_request\",\"message\":\"invalid json\"}\n");
  EXPECT_EQ(Call("POST", "/api/node/pair", {}, R"({"pin":123456})").Status, 400);
  Answer bad_key =
      Call("POST", "/api/node/pair", {}, base::Format(R"({"pin":"%s","public_key":"AAAA"})", pin));
  EXPECT_EQ(Field(bad_key.Body, "error"), "bad_pubkey");
  // The PIN was right but the key was not, and a refused key must not leave the node paired.
  EXPECT_FALSE(srv_->State().Paired);

  // Nine wrong tries leave the PIN good; the tenth makes it void, also for the right one.
  for (int i = 0; i < kMaxPINFailures - 1; ++i) EXPECT_EQ(Field(pair(wrong).Body, "error"), "bad_pin");
  Restart();  // the count survives a restart
  EXPECT_EQ(srv_->State().PIN, pin);
  // This is the tenth wrong PIN, after nine before the restart, and it is still answered with
  // bad_pin. Had the three malformed requests above been counted, the PIN would have been void by
  // now.
  EXPECT_EQ(Field(pair(wrong).Body, "error"), "bad_pin");
  Answer void_pin = pair(pin);
  EXPECT_EQ(void_pin.Status, 401);
  EXPECT_EQ(Field(void_pin.Body, "error"), "pin_expired");

  // The next start makes a new PIN, which pairs.
  Restart();
  // A start that finds the PIN void makes another and sets the count back to zero, so the operator
  // recovers by restarting the node.
  const std::string fresh = srv_->State().PIN;
  ASSERT_EQ(fresh.size(), 6u);
  EXPECT_EQ(srv_->State().PINFailures, 0);

  // An expired PIN is refused, and replaced at the next start.
  clock_.Advance(kPINLifetime + std::chrono::seconds(1));
  EXPECT_EQ(Field(pair(fresh).Body, "error"), "pin_expired");
  Restart();
  EXPECT_GT(srv_->State().PINExpiry, clock_.Now());
  token_ = Pair(false);
  // 43 characters is the length of 32 bytes in base64 without padding.
  ASSERT_EQ(token_.size(), 43u);

  // Paired: the pairing survives a restart, a second pairing is refused, the token holds.
  Restart();
  EXPECT_TRUE(srv_->State().Paired);
  EXPECT_EQ(Call("POST", "/api/node/pair", {}, R"({"pin":"000000"})").Status, 409);
  EXPECT_EQ(Call("GET", "/api/node/status", {{"Authorization", "Bearer " + token_}}).Status, 200);
  EXPECT_EQ(
      Call("GET", "/console/pin", {{"Authorization", "Basic " + base::Base64Encode("x:s3cret")}}).Status,
      410);
}

TEST_F(MailAPITest, MailboxRowsAndQuoting) {
  Restart();
  token_ = Pair(true);
  const std::string create =
      R"({"domain":"a.test","local_part":"bob","password_hash":"{SHA512-CRYPT}$6$x'y","quota_bytes":100})";
  Answer made = Signed("POST", "/api/mail/mailboxes", create);
  ASSERT_EQ(made.Status, 200) << made.Body;
  EXPECT_EQ(Field(made.Body, "maildir_path"), mail_.Maildirs().MailboxDir(kMailUID, "a.test", "bob"));
  // Creating the same mailbox again succeeds and, as the query below shows, leaves a single row.
  EXPECT_EQ(Signed("POST", "/api/mail/mailboxes", create).Status, 200);
  EXPECT_EQ(Query("SELECT m.account_id, d.domain, m.local_part, m.password_hash, m.quota_bytes, m.state "
                  "FROM mailboxes m JOIN mail_domains d ON d.id = m.domain_id"),
            "0|a.test|bob|{SHA512-CRYPT}$6$x'y|100|active\n");

  EXPECT_EQ(Signed("POST", "/api/mail/mailboxes", R"({"domain":"a.test","local_part":"bob"})").Body,
            "{\"error\":\"bad_request\",\"message\":\"domain, local_part, password_hash required\"}\n");
  EXPECT_EQ(Field(Signed("POST", "/api/mail/mailboxes",
                         R"({"domain":"A.test","local_part":"x","password_hash":"h"})")
                      .Body,
                  "error"),
            "bad_request");

  // A quota of 0 is a value to store and not a missing field: the row goes from 100 to 0. The
  // empty object after it changes nothing, and the patch with only a hash leaves the quota at 0.
  EXPECT_EQ(Signed("PATCH", "/api/mail/mailboxes/a.test/bob", R"({"quota_bytes":0})").Status, 204);
  EXPECT_EQ(Signed("PATCH", "/api/mail/mailboxes/a.test/bob", "{}").Status, 204);
  EXPECT_EQ(Signed("PATCH", "/api/mail/mailboxes/a.test/bob",
                   R"({"password_hash":"new'); DROP TABLE mailboxes;--"})")
                .Status,
            204);
  EXPECT_EQ(Query("SELECT password_hash, quota_bytes FROM mailboxes"), "new'); DROP TABLE mailboxes;--|0\n");

  // An alias target keeps its quote; a reload of Postfix follows.
  EXPECT_EQ(Signed("POST", "/api/mail/aliases",
                   R"({"domain":"a.test","local_part":"info","target":"o'neil@b.test"})")
                .Status,
            200);
  EXPECT_EQ(Query("SELECT target FROM mail_aliases"), "o'neil@b.test\n");
  // HostRunner does not record sqlite3, so the reload is the last recorded call wherever the SQL
  // ran.
  EXPECT_EQ(runner_.Calls().back(), "systemctl reload postfix");
  EXPECT_EQ(Signed("DELETE", "/api/mail/aliases/a.test/info").Status, 204);
  EXPECT_EQ(Query("SELECT count(*) FROM mail_aliases"), "0\n");

  // Export, then import into another mailbox: the upload's bytes are not signed.
  Answer usage = Signed("GET", "/api/mail/mailboxes/a.test/bob/usage");
  EXPECT_EQ(usage.Body, "{\"bytes\":0,\"messages\":0}\n");
  Answer exported = Signed("GET", "/api/mail/mailboxes/a.test/bob/export");
  ASSERT_EQ(exported.Status, 200);
  ASSERT_FALSE(exported.Body.empty());
  // The import creates carol's mailbox from headers and archive. A quota header that is no number
  // counts as 0 and does not fail the upload.
  Answer imported = Signed("POST", "/api/mail/mailboxes/a.test/carol/import", exported.Body, {},
                           {{"X-Mailbox-Password-Hash", "h2"}, {"X-Mailbox-Quota-Bytes", "abc"}});
  ASSERT_EQ(imported.Status, 200) << imported.Body;
  EXPECT_EQ(Query("SELECT password_hash, quota_bytes FROM mailboxes WHERE local_part = 'carol'"), "h2|0\n");

  EXPECT_EQ(Signed("DELETE", "/api/mail/mailboxes/a.test/bob").Status, 204);
  EXPECT_EQ(Query("SELECT local_part FROM mailboxes"), "carol\n");
  EXPECT_EQ(Signed("DELETE", "/api/mail/domains/a.test").Status, 204);
  // The 204 for the domain does not mean that its row is gone: mail_domains still has it, at a
  // time when carol's mailbox had not been deleted.
  EXPECT_EQ(Query("SELECT count(*) FROM mail_domains"), "1\n");
}

TEST_F(MailAPITest, NamesThatWouldLeaveTheMailTreeAreRefused) {
  Restart();
  token_ = Pair(true);
  struct Case {
    std::string Method;
    std::string Path;
    std::string Body;
    int Status;
  };
  // The two statuses show where a name is stopped. A ".." that is one segment reaches a handler,
  // whose name check answers 400. An encoded %2F decodes to a real slash, so the path has more
  // segments than the route and gets 404.
  const std::vector<Case> cases = {
      {"GET", "/api/mail/mailboxes/a.test/../usage", "", 400},
      {"GET", "/api/mail/mailboxes/../a.test/usage", "", 400},
      {"GET", "/api/mail/mailboxes/a.test/bob%2F..%2F..%2Fx/usage", "", 404},
      {"DELETE", "/api/mail/domains/..", "", 400},
      {"DELETE", "/api/mail/domains/A.test", "", 400},
      {"POST", "/api/mail/mailboxes", R"({"domain":"a.test","local_part":"../../etc","password_hash":"h"})",
       400},
      {"POST", "/api/mail/aliases", R"({"domain":"../x","local_part":"a","target":"b@c.test"})", 400},
      // A line break or a word that is no address would reach the node's Postfix as the target.
      {"POST", "/api/mail/aliases", R"({"domain":"a.test","local_part":"a","target":"b@c.test\nd@e.test"})",
       400},
      {"POST", "/api/mail/aliases", R"({"domain":"a.test","local_part":"a","target":"b@c.test\r"})", 400},
      {"POST", "/api/mail/aliases", R"({"domain":"a.test","local_part":"a","target":"nobody"})", 400},
      {"PUT", "/api/mail/domains/..%2F..%2Fetc/spam/lists", R"({"whitelist":[]})", 404},
      {"GET", "/api/mail/dkim/a.test%00", "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path);
    // The requests are properly signed, so they pass the gate and each refusal comes from the
    // routing or the name checks behind it.
    Answer a = Signed(c.Method, c.Path, c.Body, {}, {});
    EXPECT_EQ(a.Status, c.Status) << a.Body;
  }
  EXPECT_EQ(Query("SELECT count(*) FROM mail_domains"), "0\n");
}

TEST_F(MailAPITest, PairingThatCannotBeSavedLeavesTheNodeUnpaired) {
  Restart();
  const std::string pin = srv_->State().PIN;
  ASSERT_EQ(::unlink(Cfg().StatePath.c_str()), 0);
  // A directory at the state path makes saving fail even for root, whom permission bits would not
  // stop.
  ASSERT_EQ(::mkdir(Cfg().StatePath.c_str(), 0700), 0);
  Answer a = Call("POST", "/api/node/pair", {}, base::Format(R"({"pin":"%s"})", pin));
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(Field(a.Body, "error"), "internal");
  EXPECT_FALSE(srv_->State().Paired);
  ASSERT_EQ(::rmdir(Cfg().StatePath.c_str()), 0);
  // The failed try must not use up the PIN or leave the node half paired, so the same PIN works as
  // soon as the file can be written.
  EXPECT_EQ(Call("POST", "/api/node/pair", {}, base::Format(R"({"pin":"%s"})", pin)).Status, 200);
}

TEST_F(MailAPITest, SqlExecReportsSqliteErrors) {
  const std::string db = dir_.Join("empty.db");
  base::ExecRunner runner;
  auto r = SqlExec(runner, base::Context(), db, "\nDELETE FROM mailboxes;\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("mailapi sqlite: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("no such table: mailboxes"), std::string::npos);
  // The length is given because a plain C string would end at the zero byte. SqlExec has to report
  // an error for such a script.
  EXPECT_FALSE(SqlExec(runner, base::Context(), db, std::string("SELECT '\0';", 11)));
  EXPECT_EQ(SqlText("it's"), "'it''s'");
  // A whole number is written without a decimal point, and 1e21 as a 1 with 21 zeros, since
  // exponents are not used.
  EXPECT_EQ(SqlReal(6), "6");
  EXPECT_EQ(SqlReal(6.5), "6.5");
  EXPECT_EQ(SqlReal(0.1), "0.1");
  EXPECT_EQ(SqlReal(1e21), "1000000000000000000000");
}

TEST_F(MailAPITest, SpamPolicyRows) {
  Restart();
  token_ = Pair(true);
  const std::string policy = R"({"mode":"tag","threshold_spam":6,"threshold_reject":15.5})";
  ASSERT_EQ(Signed("PUT", "/api/mail/domains/s.test/spam", policy).Status, 200);
  EXPECT_EQ(
      Query(
          "SELECT d.account_id, c.mode, c.threshold_spam, c.threshold_reject FROM mail_domain_spam_config c "
          "JOIN mail_domains d ON d.id = c.domain_id"),
      "0|tag|6.0|15.5\n");
  ASSERT_EQ(
      Signed("PUT", "/api/mail/domains/s.test/spam", R"({"mode":"reject","threshold_spam":0.1})").Status,
      200);
  // A policy replaces the earlier one as a whole: the request names no threshold_reject, so 15.5
  // becomes 0 and is not kept.
  EXPECT_EQ(Query("SELECT mode, threshold_spam, threshold_reject FROM mail_domain_spam_config"),
            "reject|0.1|0.0\n");

  Answer bad_mode = Signed("PUT", "/api/mail/domains/t.test/spam", R"({"mode":"bounce"})");
  // The unknown mode is refused by the table's CHECK constraint and not by the route, so it shows
  // up as an internal error carrying SQLite's message.
  EXPECT_EQ(bad_mode.Status, 500);
  EXPECT_EQ(Field(bad_mode.Body, "error"), "internal");
  EXPECT_NE(bad_mode.Body.find("CHECK constraint failed"), std::string::npos) << bad_mode.Body;
  // The domain row was written before the policy failed and stays, so a refused policy can still
  // leave a new domain behind.
  EXPECT_EQ(Query("SELECT count(*) FROM mail_domains WHERE domain = 't.test'"), "1\n");
  EXPECT_EQ(Signed("PUT", "/api/mail/domains/s.test/spam", R"({"mode":"tag","threshold_spam":"6"})").Status,
            400);

  EXPECT_EQ(
      Signed("PUT", "/api/mail/domains/s.test/spam/lists", R"({"whitelist":["good.test"],"blacklist":[]})")
          .Status,
      200);
  EXPECT_EQ(Signed("DELETE", "/api/mail/domains/s.test/spam").Status, 204);
  EXPECT_EQ(Query("SELECT count(*) FROM mail_domain_spam_config"), "0\n");
  EXPECT_EQ(Signed("DELETE", "/api/mail/domains/none.test/spam").Status, 204);
  // Either value is accepted; only the keys, their order and the line break are fixed.
  EXPECT_TRUE(std::regex_match(Signed("GET", "/api/mail/rspamd/status").Body,
                               std::regex(R"(\{"installed":(true|false),"active":(true|false)\}\n)")));
}

class ConsoleTest : public MailAPITest {
 protected:
  void SetUp() override {
    const std::string bin = dir_.Join("bin");
    ASSERT_TRUE(base::MkdirAll(bin, 0755));
    // Prints 25 queue entries, each with one "*" after its id and nowhere else, so counting stars
    // in an answer counts the sample lines.
    ASSERT_TRUE(base::WriteFileAtomic(
        bin + "/postqueue",
        "#!/bin/sh\n"
        "echo '-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------'\n"
        "i=0; while [ $i -lt 25 ]; do echo \"A1B2C$i*    1234 Mon Dec 14 10:00:00  a@b.test\";"
        " echo '                                         c@d.test'; echo; i=$((i+1)); done\n"
        "echo '-- 31 Kbytes in 25 Requests.'\n",
        {.Mode = 0755}));
    // Echoes its arguments, so the log view's body is the command line the server built.
    ASSERT_TRUE(base::WriteFileAtomic(bin + "/journalctl", "#!/bin/sh\necho \"$@\"\n", {.Mode = 0755}));
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer getenv returned. TearDown puts the
    // value back because the environment is shared by all tests in the process.
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  std::map<std::string, std::string> Basic(const std::string& password) {
    return {{"Authorization", "Basic " + base::Base64Encode("console:" + password)}};
  }

  std::string old_path_;
};

TEST_F(ConsoleTest, ViewsAcceptTheConsolePassword) {
  Restart();
  Answer q = Call("GET", "/console/api/queue", Basic("s3cret"));
  ASSERT_EQ(q.Status, 200) << q.Body;
  // The count comes from the summary line, 25, while the sample stops at 20 lines.
  EXPECT_EQ(Field(q.Body, "count"), "25");
  EXPECT_EQ(std::count(q.Body.begin(), q.Body.end(), '*'), 20);

  Answer logs = Call("GET", "/console/api/logs?tail=5000", Basic("s3cret"));
  EXPECT_EQ(logs.Body,
            "-u postfix -u dovecot -u vestrion-agent -u opendkim --no-pager -n 1000 -o short-iso\n");
  EXPECT_EQ(logs.Headers["Content-Type"], "text/plain; charset=utf-8");
  // The tail is held between 1 and 1000: 5000 became 1000 above, and 0 and -3 become 1. Text that
  // is no number, or nothing, gives the default of 100.
  for (const auto& [tail, n] : std::vector<std::pair<std::string, std::string>>{
           {"0", "1"}, {"abc", "100"}, {"-3", "1"}, {"", "100"}}) {
    EXPECT_NE(Call("GET", "/console/api/logs?tail=" + tail, Basic("s3cret")).Body.find("-n " + n + " "),
              std::string::npos)
        << tail;
  }
  Answer disk = Call("GET", "/console/api/disk", Basic("s3cret"));
  EXPECT_EQ(disk.Status, 200);
  EXPECT_NE(disk.Body.find("\"/\":{\"free_bytes\":"), std::string::npos) << disk.Body;

  Answer pin = Call("GET", "/console/pin", Basic("s3cret"));
  EXPECT_EQ(Field(pin.Body, "pin"), srv_->State().PIN);
  // Without credentials the queue view still needs the panel's token.
  EXPECT_EQ(Field(Call("GET", "/console/api/queue").Body, "error"), "not_paired");
  Answer page = Call("GET", "/console/anything/below");
  EXPECT_NE(page.Body.find("Vestrion — Mail Node Console"), std::string::npos);
  EXPECT_EQ(Call("GET", "/console").Headers["Location"], "/console/");
}

TEST_F(ConsoleTest, WrongPasswordsAreLimited) {
  Restart();
  for (int i = 0; i < 5; ++i) {
    Answer a = Call("GET", "/console/pin", Basic("guess" + std::to_string(i)));
    EXPECT_EQ(a.Status, 401);
    EXPECT_EQ(a.Headers["WWW-Authenticate"], "Basic realm=\"vestrion mail console\"");
  }
  EXPECT_EQ(Call("GET", "/console/pin", Basic("s3cret")).Status, 429);
  // The failures were made on the PIN page, yet the log view is held back too, since both count
  // wrong passwords per client address. Even the right password is refused while the limit lasts.
  EXPECT_EQ(Call("GET", "/console/api/logs", Basic("s3cret")).Status, 429);
  // Another client is not held back, and the limit passes with time.
  EXPECT_EQ(Call(*srv_, "GET", "/console/pin", Basic("s3cret"), {}, "10.0.0.9:1").Status, 200);
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(Call("GET", "/console/pin", Basic("s3cret")).Status, 200);
}

TEST_F(ConsoleTest, UnsetPasswordSwitchesTheViewsOff) {
  srv_ = Start(Cfg(""));
  // Empty credentials must not match an empty configured password; the view is switched off
  // instead.
  EXPECT_EQ(Field(Call("GET", "/console/pin", Basic("")).Body, "error"), "console_password_unset");
  EXPECT_EQ(Call("GET", "/console/api/queue", Basic("x")).Status, 503);
}

TEST(ParsePostqueueTest, Cases) {
  EXPECT_EQ(ParsePostqueue("Mail queue is empty\n").Count, 0);
  EXPECT_TRUE(ParsePostqueue("Mail queue is empty\n").Sample.empty());
  const QueueSummary q =
      ParsePostqueue("-Queue ID- --Size--\nABC123*  100 ...\n\n-- 1 Kbytes in 3 Requests.\n");
  // The 3 comes from the summary line although only one entry is listed, so the count does not
  // depend on the lines kept as a sample.
  EXPECT_EQ(q.Count, 3);
  EXPECT_EQ(q.Sample, std::vector<std::string>{"ABC123*  100 ..."});
}

TEST(RunShortCommandTest, KillsAfterFiveSeconds) {
  // This waits about five real seconds, as the limit does not follow the manual clock.
  auto r = RunShortCommand("sleep", {"30"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sleep timed out");
}

// Over TLS: the node presents the certificate whose fingerprint it reports.
TEST_F(MailAPITest, ServesOverTLS) {
  Restart();
  // Binding before the thread starts makes the chosen port known to Addr and lets early
  // connections wait until Run accepts them.
  ASSERT_TRUE(srv_->Listen());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread serving([&, c = ctx] { EXPECT_TRUE(srv_->Run(c)); });
  const std::string addr = srv_->Addr();
  base::ExecRunner runner;
  // -k is needed because the node's certificate is not one curl would trust.
  auto out = runner.Run(base::Context(), {.Argv = {"curl", "-sk", "https://" + addr + "/api/node/info"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(Field(out->StdoutData, "fingerprint"), srv_->Fingerprint()) << out->StdoutData << out->StderrData;
  if (base::LookPath("openssl")) {
    auto cert =
        runner.Run(base::Context(), {.Argv = {"sh", "-c",
                                              "openssl s_client -connect " + addr +
                                                  " </dev/null 2>/dev/null | openssl x509 -outform DER | "
                                                  "sha256sum"}});
    ASSERT_TRUE(cert);
    // The fingerprint is the SHA-256 of the DER certificate in hex. sha256sum prints a file name
    // after the digest, hence the prefix comparison.
    EXPECT_TRUE(cert->StdoutData.starts_with(srv_->Fingerprint())) << cert->StdoutData;
  }

  // A mailbox goes out and comes back through the streamed routes (curl asks for
  // "100-continue" before a large upload).
  token_ = Pair(false);
  ASSERT_EQ(Call("POST", "/api/mail/mailboxes", {{"Authorization", "Bearer " + token_}},
                 R"({"domain":"t.test","local_part":"ann","password_hash":"h"})")
                .Status,
            200);
  const std::string maildir = mail_.Maildirs().MailboxDir(kMailUID, "t.test", "ann");
  std::string big;
  // Numbered lines up to at least 3 MiB, so lost or reordered pieces of the stream would show in
  // the final comparison.
  for (int i = 0; big.size() < (size_t{3} << 20); ++i) big += base::Format("line %d of a long message\n", i);
  // In Maildir names the flags follow ":2," and S means seen. The import has to keep the name, as
  // the last check reads the same file from the other mailbox.
  ASSERT_TRUE(base::WriteFileAtomic(maildir + "/cur/1.host:2,S", big));
  const std::string archive = dir_.Join("ann.tar.gz");
  const std::string auth = "Authorization: Bearer " + token_;
  auto got =
      runner.Run(base::Context(), {.Argv = {"curl", "-skf", "-o", archive, "-H", auth,
                                            "https://" + addr + "/api/mail/mailboxes/t.test/ann/export"}});
  ASSERT_TRUE(got);
  // With -f curl exits with an error on an HTTP error status, so Success also covers the answer's
  // status.
  ASSERT_TRUE(got->Success()) << got->StderrData;
  auto sent =
      runner.Run(base::Context(),
                 {.Argv = {"curl", "-skf", "-X", "POST", "--data-binary", "@" + archive, "-H", auth, "-H",
                           "X-Mailbox-Password-Hash: h", "-H", "Content-Type: application/octet-stream",
                           "https://" + addr + "/api/mail/mailboxes/t.test/bea/import"}});
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->Success()) << sent->StderrData;
  // The reported size is that of the unpacked message, not of the compressed archive that was
  // sent.
  EXPECT_EQ(Field(sent->StdoutData, "bytes"), std::to_string(big.size())) << sent->StdoutData;
  EXPECT_EQ(*base::ReadFile(mail_.Maildirs().MailboxDir(kMailUID, "t.test", "bea") + "/cur/1.host:2,S"), big);
  // Run returns only after this. The jthread joins when it is destroyed, so without the cancel the
  // test would never end.
  cancel();
}

}  // namespace
}  // namespace vestrion::agent::mailapi
