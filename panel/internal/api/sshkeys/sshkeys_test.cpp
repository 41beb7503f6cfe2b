#include <gtest/gtest.h>

#include <string>

#include "panel/internal/api/sshkeys/records.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/crypto.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::sshkeys {
namespace {

using apitest::ErrorOf;

// Made with ssh-keygen.
constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJemEbLayJKNAiK88+aW2HkMjPl4aZz248IIJCJllP0v user@host";
constexpr std::string_view kEd25519Line =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJemEbLayJKNAiK88+aW2HkMjPl4aZz248IIJCJllP0v";
constexpr std::string_view kEd25519FP = "SHA256:wihetuV+hW2Qw15Rf6qGZlGrdf59PoR0vzrKQ5JPmdU";

// NthKey is a well-formed ed25519 public key line of its own for each n.
std::string NthKey(uint8_t n) {
  std::string blob;
  const auto put = [&](std::string_view s) {
    const auto len = static_cast<uint32_t>(s.size());
    blob += {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
             static_cast<char>(len)};
    blob += s;
  };
  put("ssh-ed25519");
  put(std::string(31, 'k') + static_cast<char>(n));
  return "ssh-ed25519 " + base::Base64Encode(blob);
}

// An RSA key of 1024 bits, which the panel refuses.
constexpr std::string_view kRSA1024 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDD5sIGFe/53z73VKYKBus5mdGXOI+omL36E1emY+n2f1ViHFqUQP2Lym7mAoTTf0Td"
    "gpjWOv3gZAFEaGD38kaJC1H7/OVBIVvY3MgJUjSwOSfAE6kTstusTArjIaoqI8TkjfQ6/F5FcmR7/fAEV1ToSyyjnCkd5bocEjWH9"
    "aepiw== user@host";

std::string Body(std::string_view label, std::string_view key) {
  return base::json::Marshal(CreateSSHKeyBody{.Label = std::string(label), .PublicKey = std::string(key)})
      .value();
}

class SSHKeysTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    agent_->Reply("SetAuthorizedKeys", rpc::SetAuthorizedKeysResp{.Bytes = 1});
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
  }

  std::string Keys(int64_t id = 0) {
    return "/api/accounts/" + std::to_string(id == 0 ? anna_.ID : id) + "/ssh-keys";
  }
  std::string Pushed() {
    return agent_->LastParams<rpc::SetAuthorizedKeysReq>("SetAuthorizedKeys").value().Body;
  }
  std::vector<store::AuditEntry> Audit(std::string_view action) {
    return hierarchy().ListAudit(ctx_, std::nullopt, action, "", 10, 0).value();
  }

  agenttest::FakeAgent* agent_ = nullptr;
  types::Account anna_;
  std::string token_;
};

TEST_F(SSHKeysTest, CreateStoresPushesAndAudits) {
  auto w = Do("POST", Keys(), token_, Body("laptop key", kEd25519));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto key = base::json::Unmarshal<types::SSHKey>(w.Body()).value();
  EXPECT_EQ(key.PublicKey, kEd25519Line) << "stored without its comment";
  EXPECT_EQ(key.Fingerprint, kEd25519FP);
  EXPECT_EQ(key.KeyType, "ssh-ed25519");
  EXPECT_FALSE(key.Revoked);
  const auto sent = agent_->LastParams<rpc::SetAuthorizedKeysReq>("SetAuthorizedKeys").value();
  EXPECT_EQ(sent.UID, anna_.UID);
  EXPECT_NE(sent.Body.find(std::string(kEd25519Line) + " vestrion:id=" + std::to_string(key.ID) +
                           ",label=laptop_key\n"),
            std::string::npos)
      << sent.Body;
  const auto entries = Audit("ssh_key.create");
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].Target, "account:" + std::to_string(anna_.ID) + ":" + std::string(kEd25519FP));
  EXPECT_EQ(entries[0].Detail, "laptop key");

  w = Do("POST", Keys(), token_, Body("again", std::string(kEd25519Line) + " other comment"));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "duplicate");
  EXPECT_EQ(ErrorOf(w).Message, "key already attached");

  const auto bob = MakeAccount("bob");
  EXPECT_EQ(Do("POST", Keys(bob.ID), SessionFor(bob.ID), Body("same key", kEd25519)).Code(), 201)
      << "another account may hold the same key";
}

TEST_F(SSHKeysTest, CreateRefusals) {
  const struct {
    std::string Name, Body;
    int Status;
    std::string Code, Message;
  } cases[] = {
      {"no label", Body("", kEd25519), 400, "bad_request", "label is required"},
      {"label of 121 bytes", Body(std::string(121, 'l'), kEd25519), 400, "bad_request", "label too long"},
      {"options before the key", Body("k", "no-pty " + std::string(kEd25519)), 400, "ssh_key_options",
       "paste the key without the options in front of it: the line begins with the key's type, such as "
       "ssh-ed25519"},
      {"not a key at all", Body("k", "my laptop"), 400, "not_ssh_key",
       "this is not a public SSH key; paste the one line of your .pub file, which begins with ssh-ed25519, "
       "ssh-rsa or ecdsa-sha2-nistp256"},
      {"a broken key", Body("k", "ssh-ed25519 AAAA*C3NzaC1lZDI1NTE5"), 400, "not_ssh_key",
       "this is not a public SSH key; paste the one line of your .pub file, which begins with ssh-ed25519, "
       "ssh-rsa or ecdsa-sha2-nistp256"},
      {"a short RSA key", Body("k", kRSA1024), 400, "ssh_key_too_short",
       "this RSA key is shorter than 2048 bits; make a new key (ssh-keygen -t ed25519) and add its public "
       "key"},
      {"a private key", Body("k", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"), 400,
       "ssh_private_key",
       "this is a private key, which must stay on your computer; paste the public key instead, the one line "
       "of the .pub file beside it"},
      {"two lines", Body("k", std::string(kEd25519) + "\n" + std::string(kEd25519)), 400, "bad_key",
       "ssh key: must be a single line"},
      {"not json", "{", 400, "bad_request", "invalid json body"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", Keys(), token_, c.Body);
    EXPECT_EQ(w.Code(), c.Status) << c.Name;
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
  }
  EXPECT_TRUE(agent_->Requests("SetAuthorizedKeys").empty());
  EXPECT_EQ(Do("POST", Keys(), token_, Body(std::string(120, 'l'), kEd25519)).Code(), 201);
}

TEST_F(SSHKeysTest, PlanLimitCountsRevokedKeys) {
  types::Limits two;
  two.MaxSSHKeys = 2;
  const int64_t pkg = Packages().CreatePackage(ctx_, "two-keys", std::nullopt, two).value();
  ASSERT_TRUE(hierarchy().ChangeAccountPackage(ctx_, anna_.ID, pkg, std::nullopt));
  ASSERT_EQ(Do("POST", Keys(), token_, Body("a", NthKey(1))).Code(), 201);
  auto w = Do("POST", Keys(), token_, Body("b", NthKey(2)));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto b = base::json::Unmarshal<types::SSHKey>(w.Body()).value();
  ASSERT_EQ(Do("PATCH", Keys() + "/" + std::to_string(b.ID), token_, R"({"revoked":true})").Code(), 204);
  w = Do("POST", Keys(), token_, Body("c", NthKey(3)));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "too_many");
  EXPECT_EQ(ErrorOf(w).Message, "max 2 keys per account");
}

TEST_F(SSHKeysTest, NoPlanLimitMeansFifty) {
  for (uint8_t i = 0; i < 50; ++i) {
    ASSERT_EQ(Do("POST", Keys(), token_, Body("k", NthKey(i))).Code(), 201) << int(i);
  }
  auto w = Do("POST", Keys(), token_, Body("k", NthKey(50)));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Message, "max 50 keys per account");
}

TEST_F(SSHKeysTest, RevokeRestoreAndDelete) {
  auto w = Do("POST", Keys(), token_, Body("only", kEd25519));
  const auto key = base::json::Unmarshal<types::SSHKey>(w.Body()).value();
  const std::string path = Keys() + "/" + std::to_string(key.ID);

  EXPECT_EQ(Do("PATCH", path, token_, "{}").Code(), 400);
  EXPECT_EQ(ErrorOf(Do("PATCH", path, token_, R"({"revoked":null})")).Message, "no-op patch");
  ASSERT_EQ(Do("PATCH", path, token_, R"({"revoked":true})").Code(), 204);
  EXPECT_EQ(Pushed(), store::AccountSettingsRepo::BuildAuthorizedKeysFile({}))
      << "a revoked key leaves only the header";
  ASSERT_EQ(Do("PATCH", path, token_, R"({"revoked":false})").Code(), 204);
  EXPECT_NE(Pushed().find(kEd25519Line), std::string::npos);
  EXPECT_EQ(Audit("ssh_key.revoked").size(), 1U);
  EXPECT_EQ(Audit("ssh_key.restored")[0].Target, "ssh_key:" + std::to_string(key.ID));

  ASSERT_EQ(Do("DELETE", path, token_).Code(), 204);
  EXPECT_EQ(Pushed(), store::AccountSettingsRepo::BuildAuthorizedKeysFile({}));
  EXPECT_EQ(Do("DELETE", path, token_).Code(), 404);
  EXPECT_EQ(Audit("ssh_key.delete").size(), 1U);
}

TEST_F(SSHKeysTest, AFailedPushKeepsTheStoreChange) {
  agent_->Fail("SetAuthorizedKeys", "handler_error", "set_authorized_keys: uid 0 refused");
  auto w = Do("POST", Keys(), token_, Body("k", kEd25519));
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_push_failed");
  const auto stored = account_settings().ListSSHKeys(ctx_, anna_.ID).value();
  ASSERT_EQ(stored.size(), 1U) << "the key stays; the next push carries it";
  const auto entries = Audit("ssh_key.create");
  ASSERT_EQ(entries.size(), 1U) << "the half-done change is on record";
  EXPECT_EQ(entries[0].Result, "error");

  w = Do("PATCH", Keys() + "/" + std::to_string(stored[0].ID), token_, R"({"revoked":true})");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_TRUE(account_settings().GetSSHKey(ctx_, stored[0].ID).value().Revoked);
  EXPECT_TRUE(Audit("ssh_key.revoked").empty());
}

TEST_F(SSHKeysTest, WhoReachesWhichKeys) {
  const auto admin = MakeAccount("root", types::kRoleAdmin);
  const auto res = MakeAccount("res", types::kRoleReseller);
  const auto cust = MakeAccount("cust", types::kRoleUser, res.ID);
  auto w = Do("POST", Keys(cust.ID), SessionFor(cust.ID), Body("k", kEd25519));
  const auto cust_key = base::json::Unmarshal<types::SSHKey>(w.Body()).value();
  const std::string admin_token = SessionFor(admin.ID);

  EXPECT_EQ(Do("GET", Keys(cust.ID), SessionFor(res.ID)).Code(), 404) << "a reseller's customer";
  const std::string acting = SessionFor(res.ID);
  Impersonate(acting, res.ID, cust.ID);
  EXPECT_EQ(Do("GET", Keys(cust.ID), acting).Code(), 200) << "its reseller acting as the customer";
  EXPECT_EQ(Do("GET", Keys(cust.ID), SessionFor(MakeAccount("res2", types::kRoleReseller).ID)).Code(), 404)
      << "another reseller's customer";
  EXPECT_EQ(Do("GET", Keys(cust.ID), token_).Code(), 404);
  w = Do("GET", Keys(cust.ID), admin_token);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(base::json::Unmarshal<std::vector<types::SSHKey>>(w.Body()).value().size(), 1U);
  EXPECT_EQ(Do("GET", Keys(), token_).Body(), "[]\n");

  w = Do("POST", Keys(cust.ID), admin_token, Body("k2", NthKey(9)));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Code, "admin_cannot_create_tenant_resource");
  EXPECT_EQ(Do("PATCH", Keys() + "/" + std::to_string(cust_key.ID), token_, R"({"revoked":true})").Code(),
            404)
      << "a key of another account is not found under this one";
  EXPECT_EQ(Do("DELETE", Keys(cust.ID) + "/" + std::to_string(cust_key.ID), admin_token).Code(), 204);
  EXPECT_EQ(ErrorOf(Do("DELETE", Keys() + "/x", token_)).Message, "keyID must be an integer");
}

TEST_F(SSHKeysTest, JailStatusAndInstall) {
  agent_->Reply("SSHStatus", rpc::SSHStatusResp{.Installed = true, .SSHDActive = true});
  agent_->Reply("InstallSSHJail", rpc::InstallSSHJailResp{.AlreadyInstalled = true, .SnippetPath = "/s"});
  EXPECT_EQ(Do("GET", "/api/ssh/status", token_).Body(),
            R"({"installed":true,"snippet_present":false,"wrapper_present":false,"sshd_active":true})"
            "\n");
  auto w = Do("POST", "/api/ssh/install", token_);
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(ErrorOf(w).Message, "insufficient role");
  const auto admin = MakeAccount("root", types::kRoleAdmin);
  w = Do("POST", "/api/ssh/install", SessionFor(admin.ID));
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(Audit("ssh.install")[0].Detail, "already=true");

  agent_->Fail("InstallSSHJail", "handler_error", "install_ssh_jail: sshd -t failed");
  w = Do("POST", "/api/ssh/install", SessionFor(admin.ID));
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "agent_error");
}

}  // namespace
}  // namespace vestrion::api::sshkeys
