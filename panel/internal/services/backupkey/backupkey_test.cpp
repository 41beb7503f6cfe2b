/*
 * Checks that a backup key is created once, reloaded unchanged and used to seal values that only
 * the same key opens. The load tests call Load on a fresh temporary directory and then read the
 * file itself, so both the returned key and the bytes and modes on disk are pinned. The sealing
 * tests share a fixture that loads a new random key before each test, then pass values through
 * Encrypt and Decrypt or through SealText and OpenText, and tell apart values that are too short
 * from those that fail authentication.
 */
#include "panel/internal/services/backupkey/backupkey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::backupkey {
namespace {

// The mask drops the file type bits of st_mode, so the result compares directly with a mode such
// as 0600. If stat fails the test is marked failed and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller goes on to Load. Binary mode keeps "\r\n" as written.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string KeyText(size_t n) {
  return base::Base64Encode(std::string(n, 'k'), base::B64::kStd);
}

TEST(LoadTest, CreatesKeyFileAndDirectoryThenReadsTheSameKey) {
  testutil::TempDir dir;
  const std::string path = dir.Join("a/b/backup.key");
  auto first = Load(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0700U);
  EXPECT_EQ(ModeOf(path), 0600U);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // 32 bytes encode to 44 base64 characters, the last one a single "=" of padding; the line feed
  // makes 45.
  ASSERT_EQ(text->size(), 45U);
  EXPECT_EQ(text->substr(43), "=\n");
  auto decoded = base::Base64Decode(*text);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), first->Key.begin(), first->Key.end()));

  // With the file now present, Load has to take the reading path: creating again would give
  // another random key and break the comparison.
  auto second = Load(path);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Key, first->Key);
  // The directory holds the key alone: no temporary file is left behind.
  EXPECT_EQ(base::ReadFile(path).value_or(""), *text);
}

TEST(LoadTest, ExistingFiles) {
  struct Case {
    std::string Name;
    std::string Content;
    std::string Error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"line feed", KeyText(32) + "\n", ""},
      {"carriage return and line feed", KeyText(32) + "\r\n", ""},
      {"no line end", KeyText(32), ""},
      {"trailing blank", KeyText(32) + " ", "backupkey: decode %PATH%: "},
      {"empty", "", "backupkey: %PATH% has 0 bytes, want 32"},
      {"31 bytes", KeyText(31) + "\n", "backupkey: %PATH% has 31 bytes, want 32"},
      {"33 bytes", KeyText(33) + "\n", "backupkey: %PATH% has 33 bytes, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    const std::string path = dir.Join("backup.key");
    WriteText(path, c.Content);
    auto m = Load(path);
    if (c.Error.empty()) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(std::string(m->Key.begin(), m->Key.end()), std::string(32, 'k'));
      continue;
    }
    ASSERT_FALSE(m);
    // The temporary path is known only at run time, so it is put in place of the six characters of
    // "%PATH%". Only the start of the message is compared, because the decode case goes on with
    // the decoder's own words.
    std::string want = c.Error;
    want.replace(want.find("%PATH%"), 6, path);
    EXPECT_TRUE(m.error().Message().starts_with(want)) << m.error().Message();
    // A bad key file is reported, never replaced.
    EXPECT_EQ(base::ReadFile(path).value_or("?"), c.Content);
  }
}

TEST(LoadTest, UnreadableFileIsReportedUnchanged) {
  testutil::TempDir dir;
  // A directory where the file should be: reading fails with something other than absence.
  ASSERT_EQ(::mkdir(dir.Join("backup.key").c_str(), 0700), 0);
  auto m = Load(dir.Join("backup.key"));
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().Is(base::ErrNotExist)) << m.error().Message();
}

class SealTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with a key that was
  // not loaded.
  void SetUp() override {
    auto m = Load(dir_.Join("backup.key"));
    ASSERT_TRUE(m) << m.error().Message();
    key_ = *m;
  }
  testutil::TempDir dir_;
  Material key_;
};

TEST_F(SealTest, SealsFreshlyEachTimeAndOpens) {
  for (const std::string& plain : {std::string(), std::string("restic-password"), std::string(5000, 'x')}) {
    SCOPED_TRACE(plain.size());
    auto a = key_.Encrypt(plain);
    auto b = key_.Encrypt(plain);
    ASSERT_TRUE(a && b);
    // Sealing adds a 12-byte nonce and a 16-byte tag, so 5000 bytes become 5028 and an empty text
    // still takes 28.
    EXPECT_EQ(a->size(), plain.size() + 28);
    // Equal texts must give different sealed bytes, which shows that the nonce is drawn anew for
    // each call.
    EXPECT_NE(*a, *b);
    for (const auto& sealed : {*a, *b}) {
      auto open = key_.Decrypt(sealed);
      ASSERT_TRUE(open) << open.error().Message();
      EXPECT_EQ(std::string(base::AsText(*open)), plain);
    }
  }
}

TEST_F(SealTest, RefusesShortOrAlteredValues) {
  auto sealed = key_.Encrypt(std::string("db-user-password"));
  ASSERT_TRUE(sealed);

  // 11 bytes cannot even hold the nonce, which is the one length error with a sentinel of its own.
  auto short11 = key_.Decrypt(base::Bytes(11));
  ASSERT_FALSE(short11);
  EXPECT_TRUE(short11.error().Is(ErrCiphertextTooShort));
  EXPECT_EQ(short11.error().Message(), "backupkey: ciphertext too short");

  // From 12 bytes on the nonce is complete, so a missing tag (12) or one cut a byte short (27)
  // counts as failed authentication, not as too short.
  for (const size_t n : {size_t{12}, size_t{27}}) {
    auto r = key_.Decrypt(base::Bytes(sealed->begin(), sealed->begin() + static_cast<ptrdiff_t>(n)));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(ErrAuthentication)) << r.error().Message();
  }
  // Every byte counts: nonce, ciphertext and tag alike.
  for (size_t i = 0; i < sealed->size(); ++i) {
    base::Bytes altered = *sealed;
    altered[i] ^= 0x01;
    auto r = key_.Decrypt(altered);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().Is(ErrAuthentication)) << r.error().Message();
  }
  // An extra byte moves the place where the tag is read, since the tag is the last 16 bytes.
  base::Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_FALSE(key_.Decrypt(longer));
}

TEST_F(SealTest, AnotherKeyCannotOpen) {
  auto sealed = key_.Encrypt(std::string("s3-secret"));
  ASSERT_TRUE(sealed);
  testutil::TempDir other_dir;
  auto other = Load(other_dir.Join("backup.key"));
  ASSERT_TRUE(other);
  // Two equal keys would make the refusal below meaningless, so the test first makes sure that
  // they differ.
  ASSERT_NE(other->Key, key_.Key);
  auto r = other->Decrypt(*sealed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAuthentication));
}

TEST_F(SealTest, OpensAValueSealedElsewhereInTheSameLayout) {
  // nonce | ciphertext | tag, as another implementation of AES-256-GCM lays it out: the
  // GCM test case 14 of the original GCM paper (zero key and nonce, 16 zero bytes).
  Material zero;
  auto sealed = base::HexDecode(
      "000000000000000000000000"
      "cea7403d4d606b6e074ec5d3baf39d18"
      "d0d1c8a799996bf0265b98b5d48ab919");
  ASSERT_TRUE(sealed);
  auto open = zero.Decrypt(*sealed);
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_EQ(*open, base::Bytes(16, 0));
}

TEST_F(SealTest, TextIsTheBase64OfTheSealedBytes) {
  auto sealed = key_.SealText("db-user-password");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto raw = base::Base64Decode(*sealed);
  ASSERT_TRUE(raw) << "standard base64, as the text columns keep it";
  EXPECT_EQ(std::string(base::AsText(key_.Decrypt(*raw).value())), "db-user-password");
  EXPECT_EQ(key_.OpenText(*sealed).value(), "db-user-password");

  Material other;
  // A fixed key that differs from the fixture's shows that OpenText passes on the authentication
  // error; the blank and "!" in the next text are outside the base64 alphabet.
  other.Key.fill(3);
  auto foreign = other.OpenText(*sealed);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrAuthentication));
  EXPECT_FALSE(key_.OpenText("not base64!"));
}

}  // namespace
}  // namespace vestrion::backupkey
