/*
 * Runs both adaptations on staged files made in memory and checks the result on disk. AdaptBoth
 * calls them in order and reduces the outcome to a few flags and an error text, while ManifestUser
 * reads the converted file back to show that it is a usable archive. Files that are not converted
 * must keep every byte, whether they were not recognized or failed halfway.
 */
#include "panel/internal/api/archives/adapt.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "panel/internal/api/archives/archives_testing.h"
#include "pkg/archive/archive.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::archives {
namespace {

namespace fb = foreignbackup;

// The filler of 256 << 10, or 262144 bytes, comes last, so the entries that identify the backup
// lie near the start. The damaged case depends on this: it cuts off the end and still needs the
// detection to succeed.
std::string CpanelBackup() {
  auto b = fb::Build(fb::Cpanel(fb::CpmovePrefix("bob"),
                                {
                                    fb::File("cp/bob", "USER=bob\nDNS=example.com\n"),
                                    fb::Dir("homedir/"),
                                    fb::File("homedir/public_html/index.php", "<?php echo 1;"),
                                    fb::Filler("homedir/public_html/big.bin", 256 << 10),
                                }),
                     fb::Compression::kGzip);
  EXPECT_TRUE(b);
  return b.value_or("");
}

// Compressed with zstd where the cPanel sample uses gzip, so the test covers both formats.
std::string DABackup() {
  auto b = fb::Build({fb::File("backup/user.conf", "username=dan\ndomain=example.org\n"),
                      fb::File("backup/domains.conf", "example.org\n"),
                      fb::File("domains/example.org/public_html/index.html", "<p>hi</p>")},
                     fb::Compression::kZstd);
  EXPECT_TRUE(b);
  return b.value_or("");
}

// The manifest's user name, or what reading the archive gave.
std::string ManifestUser(const std::string& path) {
  // Each failure comes back as a word in place of the user name, so a failed comparison says how
  // far the reading got.
  auto bytes = base::ReadFile(path);
  if (!bytes) return "unreadable";
  auto reader = archive::Reader::New(std::make_unique<archive::StringSource>(*bytes));
  if (!reader) return "not an archive";
  archive::ReadResult res = (*reader)->ReadAll();
  if (res.Err || !res.Manifest) return "no manifest";
  return res.Manifest->Account.Username;
}

// Both functions in the callers' order: cPanel first, DirectAdmin only when it converted nothing.
struct Outcome {
  // CPanelNotes tells which of the two converters did the work, since only the cPanel one returns
  // notes.
  bool Converted = false;
  bool CPanelNotes = false;
  std::string Error;
};
Outcome AdaptBoth(const std::string& path, std::vector<std::string>& log) {
  const LogFn to_log = [&log](std::string line) { log.push_back(std::move(line)); };
  auto cp = AdaptCPanelIfNeeded(path, to_log);
  // An error ends the run here, so a damaged cPanel backup is not offered to the DirectAdmin
  // detection.
  if (!cp) return {.Error = cp.error().Message()};
  if (cp->Converted) return {.Converted = true, .CPanelNotes = cp->CPanel.has_value()};
  auto da = AdaptDAIfNeeded(path, to_log);
  if (!da) return {.Error = da.error().Message()};
  return {.Converted = da->Converted};
}

TEST(AdaptTest, ForeignBackupsAreConvertedInPlaceAndOthersLeftAlone) {
  const std::string cpanel = CpanelBackup();
  const std::string da = DABackup();
  // Detected from its first headers, then cut short: the conversion fails on the damage.
  const std::string cut = cpanel.substr(0, cpanel.size() * 2 / 3);
  struct Case {
    std::string Name;
    std::string Bytes;
    bool Converted;
    std::string User;   // the manifest's after a conversion
    std::string Error;  // prefix of the error text
    std::string Log;    // first log line
  };
  const std::vector<Case> cases = {
      {"native archive", testing::ArchiveOf(testing::SampleManifest()), false, "", "", ""},
      {"not a tar stream", "hello, world\n", false, "", "", ""},
      {"empty file", "", false, "", "", ""},
      {"cPanel backup", cpanel, true, "bob", "",
       "cPanel archive detected (user=bob, prefix=\"cpmove-bob/\")"},
      {"DirectAdmin backup", da, true, "dan", "", "DirectAdmin archive detected (user=dan)"},
      {"damaged cPanel backup", cut, false, "", "adapt: convert: ", "cPanel archive detected"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so a leftover of one cannot be taken for the work of another.
    testutil::TempDir dir;
    const std::string path = dir.Join("staged.vra");
    ASSERT_TRUE(base::WriteFileAtomic(path, c.Bytes, {.Mode = 0600})) << c.Name;
    std::vector<std::string> log;
    const Outcome got = AdaptBoth(path, log);
    EXPECT_EQ(got.Converted, c.Converted) << c.Name;
    // Compares only as much text as the case gives. With an empty expectation this holds for any
    // error, so the next check is needed to catch an unexpected one.
    EXPECT_EQ(got.Error.substr(0, c.Error.size()), c.Error) << c.Name << ": " << got.Error;
    EXPECT_EQ(got.Error.empty(), c.Error.empty()) << c.Name << ": " << got.Error;
    if (c.Converted) {
      EXPECT_EQ(ManifestUser(path), c.User) << c.Name;
    } else {
      // Covers the damaged backup too: its conversion fails after writing has begun, and the
      // staged file must still hold the cut bytes.
      EXPECT_EQ(base::ReadFile(path).value_or("?"), c.Bytes) << c.Name << ": the staged file changed";
    }
    // Of all the cases only the cPanel backup expects the user bob, so the name also stands for
    // the notes.
    EXPECT_EQ(got.CPanelNotes, c.User == "bob") << c.Name;
    // Checked for each case, since neither success nor failure may leave the temporary file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".converting.vra")) << c.Name;
    if (c.Log.empty()) {
      EXPECT_TRUE(log.empty()) << c.Name << ": " << (log.empty() ? "" : log.front());
    } else {
      // Has to stop the test on an empty log, because front() on an empty vector is undefined.
      ASSERT_FALSE(log.empty()) << c.Name;
      // The damaged backup has a log line as well, since the detection is logged before the
      // conversion starts.
      EXPECT_EQ(log.front().substr(0, c.Log.size()), c.Log) << c.Name;
    }
  }
}

TEST(AdaptTest, AMissingFileIsAnOpenError) {
  // The nullptr makes an empty LogFn. The open for detection fails first, hence the prefix with
  // open and not reopen.
  auto got = AdaptCPanelIfNeeded("/nonexistent/staged.vra", nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("adapt: open: ")) << got.error().Message();
}

}  // namespace
}  // namespace vestrion::api::archives
