#include "pkg/passhash/passhash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace vestrion::passhash {
namespace {

// Strings printed by Debian's argon2 command-line tool (the reference implementation), e.g.
//   echo -n password | argon2 somesalt -id -t 2 -m 15 -p 1 -l 32 -e
struct Vector {
  std::string Password;
  std::string Encoded;
};
const std::vector<Vector> kReferenceVectors = {
    {"password", "$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbHQ$XI8TkQ/K9Vf7vxfnzX73a5oi22rsz1dnaMYpfL+Ga8A"},
    {"password", "$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHQ$Zh/vvW8pvLyPRkarwyqdekZFu1wFlTf4pVh/Ma2+zM0"},
    {"password", "$argon2id$v=19$m=1024,t=2,p=1$c29tZXNhbHQ$gTO0gvHf4lDpocsoM1S0Wg"},  // 16-byte key
    {"correct horse",
     "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$rk2Mi3E4dgRMg0fHaYaptWVZRKqs//6b6k3/nntqGJk"},
    {"p\xc3\xa4ssw\xc3\xb6rd",
     "$argon2id$v=19$m=64,t=1,p=2$c2FsdHNhbHRzYWx0c2FsdHNhbHQ$8Q9nt0Q3fjKZ9o5PGwhWqqZgDB4SE2mb"},
};

TEST(PasshashTest, VerifiesReferenceStrings) {
  for (const Vector& v : kReferenceVectors) {
    auto ok = Verify(v.Encoded, v.Password);
    ASSERT_TRUE(ok) << v.Encoded << ": " << ok.error().Message();
    EXPECT_TRUE(*ok) << v.Encoded;
    auto wrong = Verify(v.Encoded, v.Password + "x");
    ASSERT_TRUE(wrong) << v.Encoded;
    EXPECT_FALSE(*wrong) << v.Encoded;
  }
}

TEST(PasshashTest, HashRoundTrip) {
  auto a = Hash("s3cret pass");
  auto b = Hash("s3cret pass");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh salts
  EXPECT_EQ(a->size(), 97U);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
  for (const std::string& encoded : {*a, *b}) {
    EXPECT_EQ(Verify(encoded, "s3cret pass"), true);
    EXPECT_EQ(Verify(encoded, "s3cret pas"), false);
    EXPECT_EQ(Verify(encoded, ""), false);
    EXPECT_EQ(Verify(encoded, " s3cret pass"), false);  // no trimming
  }
  auto empty = Hash("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Verify(*empty, ""), true);
  EXPECT_EQ(Verify(*empty, " "), false);
}

TEST(PasshashTest, HashReportsSaltFailure) {
  const SaltSource failing = [](size_t) -> base::Result<base::Bytes> { return base::SysError(EIO); };
  auto r = Hash("x", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "passhash: read salt: input/output error");
  EXPECT_EQ(base::ErrnoOf(r.error()), EIO);
}

TEST(PasshashTest, HashWithFixedSaltIsDeterministic) {
  const SaltSource fixed = [](size_t n) -> base::Result<base::Bytes> {
    return base::Bytes(n, 0x30);  // "0000000000000000"
  };
  auto r = Hash("pw", fixed);
  ASSERT_TRUE(r);
  auto phc = DecodePHC(*r);
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->Salt, base::Bytes(16, 0x30));
  EXPECT_EQ(phc->Key.size(), 32U);
  EXPECT_EQ((std::tuple{phc->MemoryKiB, phc->Passes, phc->Lanes}), (std::tuple{19456U, 2U, uint8_t{1}}));
  EXPECT_EQ(EncodePHC(phc->Salt, phc->Key, 19456, 2, 1), *r);
}

// libsodium is an independent implementation: strings made here verify there and back.
TEST(PasshashTest, InteroperatesWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  auto ours = Hash("interop pw");
  ASSERT_TRUE(ours);
  EXPECT_EQ(crypto_pwhash_argon2id_str_verify(ours->c_str(), "interop pw", 10), 0);
  EXPECT_NE(crypto_pwhash_argon2id_str_verify(ours->c_str(), "interop pX", 10), 0);

  char theirs[crypto_pwhash_argon2id_STRBYTES];
  ASSERT_EQ(crypto_pwhash_argon2id_str(theirs, "interop pw", 10, 2, 19456 * 1024), 0);
  EXPECT_EQ(Verify(theirs, "interop pw"), true);
  EXPECT_EQ(Verify(theirs, "interop pX"), false);
}

// The decoy costs what a check costs because it does the same derivation: its key is the
// one Hash makes for the password with an all-zero salt, at the default costs.
TEST(PasshashTest, TimingDecoyDerivesAsHashDoes) {
  const SaltSource zero_salt = [](size_t n) -> base::Result<base::Bytes> { return base::Bytes(n, 0); };
  for (const std::string& password : {std::string(), std::string("wrong password"), std::string(4096, 'x')}) {
    SCOPED_TRACE(password.size());
    const base::Bytes key = TimingDecoy(password);
    ASSERT_EQ(key.size(), kKeyBytes);
    auto hashed = Hash(password, zero_salt);
    ASSERT_TRUE(hashed) << hashed.error().Message();
    EXPECT_EQ(EncodePHC(base::Bytes(kSaltBytes, 0), key, kMemoryKiB, kPasses, kLanes), *hashed);
  }
}

TEST(PasshashTest, RefusesMalformedStrings) {
  const std::string key = "XI8TkQ/K9Vf7vxfnzX73a5oi22rsz1dnaMYpfL+Ga8A";
  struct Case {
    std::string Name;
    std::string Encoded;
    const base::Error* Want;
  };
  const std::vector<Case> cases = {
      {"empty", "", &ErrInvalidHash},
      {"plain text", "hunter2", &ErrInvalidHash},
      {"sha512 crypt", "$6$saltsalt$abcdefghijklmnopqrstuvwxyz", &ErrInvalidHash},
      {"bcrypt", "$2y$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234", &ErrInvalidHash},
      {"argon2i", "$argon2i$v=19$m=1024,t=2,p=1$c29tZXNhbHQ$/AomWzXGuO56QhmXE3p9/0R81VDwTUaD1xQMkGw+IbQ",
       &ErrInvalidHash},
      {"version 16", "$argon2id$v=16$m=1024,t=2,p=1$c29tZXNhbHQ$DJkDlhYQjMAOfRGtyek9T6PwKEE/HIKrG4LbYkikiYw",
       &ErrIncompatibleVersion},
      {"negative version", "$argon2id$v=-19$m=32768,t=2,p=1$c29tZXNhbHQ$" + key, &ErrIncompatibleVersion},
      {"huge version", "$argon2id$v=4294967315$m=32768,t=2,p=1$c29tZXNhbHQ$" + key, &ErrIncompatibleVersion},
      {"x=19", "$argon2id$x=19$m=32768,t=2,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"v without number", "$argon2id$v=$m=32768,t=2,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"seventh piece", "$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbHQ$" + key + "$", &ErrInvalidHash},
      {"five pieces", "$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbHQ", &ErrInvalidHash},
      {"text before first $", "x$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"padded salt", "$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbHQ=$" + key, &ErrInvalidHash},
      {"padded key", "$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbHQ$" + key + "=", &ErrInvalidHash},
      {"bad base64", "$argon2id$v=19$m=32768,t=2,p=1$c29tZX*hbHQ$" + key, &ErrInvalidHash},
      {"p=256", "$argon2id$v=19$m=32768,t=2,p=256$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"m overflows", "$argon2id$v=19$m=4294967296,t=2,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"signed m", "$argon2id$v=19$m=+32768,t=2,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"negative t", "$argon2id$v=19$m=32768,t=-2,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"costs reordered", "$argon2id$v=19$t=2,m=32768,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"missing p", "$argon2id$v=19$m=32768,t=2$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      // Costs that Argon2 cannot run, or that a login must not spend.
      {"t=0", "$argon2id$v=19$m=32768,t=0,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"p=0", "$argon2id$v=19$m=32768,t=2,p=0$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"m below 8 per lane", "$argon2id$v=19$m=31,t=2,p=4$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"m above bound", "$argon2id$v=19$m=131073,t=2,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"m huge", "$argon2id$v=19$m=4294967295,t=2,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"t above bound", "$argon2id$v=19$m=32768,t=11,p=1$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"p above bound", "$argon2id$v=19$m=32768,t=2,p=17$c29tZXNhbHQ$" + key, &ErrInvalidHash},
      {"salt of 7 bytes", "$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbA$" + key, &ErrInvalidHash},
      {"empty salt", "$argon2id$v=19$m=32768,t=2,p=1$$" + key, &ErrInvalidHash},
      {"empty key", "$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbHQ$", &ErrInvalidHash},
      {"3-byte key", "$argon2id$v=19$m=32768,t=2,p=1$c29tZXNhbHQ$AAAA", &ErrInvalidHash},
  };
  for (const Case& c : cases) {
    auto r = Verify(c.Encoded, "password");
    ASSERT_FALSE(r) << c.Name;
    EXPECT_TRUE(r.error().Is(*c.Want)) << c.Name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.Want->Message()) << c.Name;
  }
}

TEST(PasshashTest, AcceptsBoundaryCostsAndTrailingText) {
  // Text after the last number of the version and cost pieces is not examined.
  auto r =
      Verify("$argon2id$v=19abc$m=32768,t=2,p=1;x$c29tZXNhbHQ$XI8TkQ/K9Vf7vxfnzX73a5oi22rsz1dnaMYpfL+Ga8A",
             "password");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);

  // The highest accepted costs, with 4-byte keys from the argon2 tool. The costly string is
  // checked once only.
  EXPECT_EQ(Verify("$argon2id$v=19$m=131072,t=1,p=1$c2FsdHNhbHQ$VIRDPw", "pw"), true);
  EXPECT_EQ(Verify("$argon2id$v=19$m=128,t=10,p=16$c2FsdHNhbHQ$K65j2w", "pw"), true);
  EXPECT_EQ(Verify("$argon2id$v=19$m=128,t=10,p=16$c2FsdHNhbHQ$K65j2w", "pX"), false);
  EXPECT_EQ(Verify("$argon2id$v=19$m=32,t=1,p=4$c2FsdHNhbHQ$MFHHNA", "pw"), true);
}

TEST(PasshashTest, DecodePHCReadsEveryPiece) {
  auto phc =
      DecodePHC("$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHQ$Zh/vvW8pvLyPRkarwyqdekZFu1wFlTf4pVh/Ma2+zM0");
  ASSERT_TRUE(phc);
  EXPECT_EQ(base::AsText(phc->Salt), "somesalt");
  EXPECT_EQ(phc->Key.size(), 32U);
  EXPECT_EQ(phc->MemoryKiB, 65536U);
  EXPECT_EQ(phc->Passes, 3U);
  EXPECT_EQ(phc->Lanes, 4);
  EXPECT_EQ(EncodePHC(phc->Salt, phc->Key, 65536, 3, 4),
            "$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHQ$Zh/vvW8pvLyPRkarwyqdekZFu1wFlTf4pVh/Ma2+zM0");
  // DecodePHC checks only the types' ranges; the cost bounds belong to Verify.
  auto zero = DecodePHC("$argon2id$v=19$m=0,t=0,p=0$$");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->Salt.empty());
  auto big_p = DecodePHC("$argon2id$v=19$m=1,t=1,p=255$AAAAAAAAAAA$AAAAAA");
  ASSERT_TRUE(big_p);
  EXPECT_EQ(big_p->Lanes, 255);
}

}  // namespace
}  // namespace vestrion::passhash
