/*
 * Runs maildir::Store as root against real directory trees: mailboxes are created, measured,
 * exported to gzip tar files, imported and removed, and the results are checked on disk by
 * content, mode and owner. WriteTar builds archives by hand, so that a test decides the exact
 * names, types and modes an import meets. Tree turns a directory into a map, which lets two whole
 * trees be compared at once. The tests about links and hostile archives record the state of files
 * outside the mailbox first and compare it afterwards, so a call that fails but has already
 * written something is still caught.
 */
#include "agent/groups/mail/maildir/maildir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "agent/host/fsops/testhome.h"
#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::maildir {
namespace {

using fsops::testing::TestHome;
constexpr std::string_view kDomain = "example.com";

// One entry of a hand-made archive.
struct TarEntry {
  // Goes into the archive unaltered by this code, so a case may hold "../x" or "/etc/x".
  std::string Name;
  unsigned Type = AE_IFREG;
  mode_t Perm = 0644;
  std::string Content;  // a link's target for AE_IFLNK
};

// ASSERT_EQ may only stand in a function returning void, and it leaves just that function: if the
// archive can't be opened, the calling test is marked as failed but runs on.
void WriteTar(const std::string& path, const std::vector<TarEntry>& entries) {
  ::archive* a = archive_write_new();
  // Filter and format have to be chosen before the archive is opened; libarchive refuses to change
  // them later.
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.Name.c_str());
    archive_entry_set_filetype(entry, e.Type);
    archive_entry_set_perm(entry, e.Perm);
    // A link's target travels in the header and has no data after it; a directory needs neither a
    // target nor a size.
    if (e.Type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.Content.c_str());
    } else if (e.Type == AE_IFREG) {
      // Tar puts the header before the data, so the size must be known here. libarchive cuts data
      // off at this size, and with none set the content would be lost.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.Content.size()));
    }
    archive_write_header(a, entry);
    if (e.Type == AE_IFREG) archive_write_data(a, e.Content.data(), e.Content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive marker and flushes the gzip stream; before that the file is
  // not a complete archive.
  archive_write_close(a);
  archive_write_free(a);
}

// Tree lists every entry below root: type, permission bits, owner and content or target.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked directories by default, and lstat looks at the link
  // itself, so a link gives one entry with its target and nothing from behind it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // The mode is printed in decimal: a 0600 file of uid 1000 holding "sent" becomes "384 1000
    // sent". The round-trip test finds the uid by the first space, so mode, space, uid must stay
    // in this order.
    std::string what = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode)) what += "-> " + std::filesystem::read_symlink(e.path()).string();
    if (S_ISREG(st.st_mode)) what += TestHome::Read(e.path());
    if (S_ISDIR(st.st_mode)) what += "dir";
    // Keys are relative to root, which makes trees at different places comparable.
    out[std::filesystem::relative(e.path(), root).string()] = what;
  }
  return out;
}

class MaildirTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, but the members below have been constructed
  // by then.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the mailboxes belong to a throw-away uid";
  }
  // Only works out the path; nothing is created.
  std::string Box(const std::string& local) const { return store_.MailboxDir(home_.uid(), kDomain, local); }

  TestHome home_;
  base::ExecRunner runner_;  // the archives' decoder
  // Must stay below home_ and runner_: members are initialised in the order of declaration, and
  // this one uses both.
  Store store_{home_.Root(), "Maildir", "vestrion", unpack::Unpacker(runner_, VESTRION_UNPACK_BIN)};
  testutil::TempDir scratch_;
};

TEST_F(MaildirTest, CreateMailboxGivesTheAccountItsDirectories) {
  // Not a precondition of CreateMailbox: other tests here call that without it and succeed.
  ASSERT_TRUE(store_.EnsureDomain(home_.uid(), kDomain));
  auto path = store_.CreateMailbox(home_.uid(), kDomain, "info");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, home_.home() + "/Maildir/example.com/info");
  for (const std::string& dir : {home_.home() + "/Maildir", home_.home() + "/Maildir/example.com", *path,
                                 *path + "/new", *path + "/cur", *path + "/tmp"}) {
    // The mask keeps the set-id and sticky bits as well, so 02700 would fail here just as 0755
    // would.
    EXPECT_EQ(TestHome::ModeOf(dir) & 07777, 0700U) << dir;
    EXPECT_EQ(TestHome::OwnerOf(dir), home_.uid()) << dir;
  }
  // Repeatable: existing directories stay.
  EXPECT_TRUE(store_.CreateMailbox(home_.uid(), kDomain, "info"));
}

// Each refusal is held to its exact message, which shows that the intended check answered and not
// a later failure.
TEST_F(MaildirTest, RefusedInputsTouchNothing) {
  struct Case {
    std::string Name;
    base::Result<void> Got;
    std::string Want;
  };
  // Drops the value type, so that results of different types fit the one Got field; an error is
  // carried over.
  const auto as_void = [](auto r) { return r ? base::Result<void>() : base::Result<void>(r.error()); };
  // The store calls run while this table is being built. By the time the loop starts all of them
  // are done, so the check after the loop covers every case.
  const std::vector<Case> cases = {
      {"uid 0", store_.EnsureDomain(0, kDomain), "mail: uid required"},
      {"upper-case domain", store_.EnsureDomain(home_.uid(), "Example.com"),
       "mail: domain name \"Example.com\" must be lowercase"},
      {"dots in local part", as_void(store_.CreateMailbox(home_.uid(), kDomain, "a..b")),
       "mail: mailbox local part \"a..b\" is not allowed"},
      {"trailing dot", store_.DeleteMailbox(home_.uid(), kDomain, "info."),
       "mail: mailbox local part \"info.\" must not start or end with a dot"},
      {"export without path", as_void(store_.Export(home_.uid(), kDomain, "info", "")),
       "mail: out_path required"},
      {"import without path", as_void(store_.Import(base::Context(), home_.uid(), kDomain, "info", "")),
       "mail: src_path required"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.Got) << c.Name;
    EXPECT_EQ(c.Got.error().Message(), c.Want) << c.Name;
  }
  // Not even the top directory exists, so the arguments are checked before the first directory is
  // made.
  EXPECT_FALSE(TestHome::Exists(home_.home() + "/Maildir"));
}

// The account owns its home and may put links anywhere in it; none is followed.
TEST_F(MaildirTest, LinksOnTheWayAreRefused) {
  const std::string before = home_.OutsideState();
  // The mail directory itself is now a link. If it were followed, the domain directory would be
  // made in outside().
  home_.Symlink(home_.outside(), "Maildir");
  EXPECT_FALSE(store_.EnsureDomain(home_.uid(), kDomain));
  EXPECT_FALSE(store_.CreateMailbox(home_.uid(), kDomain, "info"));
  EXPECT_FALSE(store_.Export(home_.uid(), kDomain, "info", scratch_.Join("out.tar.gz")));
  EXPECT_FALSE(TestHome::Exists(scratch_.Join("out.tar.gz")));
  // The one entry is a plain file with a harmless name, so the link is what makes the import fail.
  WriteTar(scratch_.Join("in.tar.gz"), {{.Name = "new/1", .Content = "x"}});
  EXPECT_FALSE(store_.Import(base::Context(), home_.uid(), kDomain, "info", scratch_.Join("in.tar.gz")));
  EXPECT_FALSE(store_.MeasureUsage(home_.uid(), kDomain, "info"));

  // A link at the domain's place is removed as a link; what it points at stays.
  ASSERT_EQ(::unlink(home_.In("Maildir").c_str()), 0);
  home_.MkdirOwned(home_.In("Maildir"), 0700);
  home_.Symlink(home_.outside(), "Maildir/example.com");
  // The mailbox lies behind the link, so reaching it would mean following the link. RemoveDomain
  // differs: there the link is the very thing to remove.
  EXPECT_FALSE(store_.DeleteMailbox(home_.uid(), kDomain, "victim"));
  EXPECT_TRUE(store_.RemoveDomain(home_.uid(), kDomain));
  EXPECT_FALSE(TestHome::Exists(home_.In("Maildir/example.com")));
  EXPECT_EQ(home_.OutsideState(), before);
}

// Only files directly in new and cur count: 5 bytes in new/1 plus 3 in cur/2 give 2 messages and 8
// bytes. The directory cur/sub and the 7 bytes in tmp/3 are left out.
TEST_F(MaildirTest, UsageCountsTheInboxFiles) {
  auto box = store_.CreateMailbox(home_.uid(), kDomain, "info");
  ASSERT_TRUE(box);
  home_.WriteOwned(*box + "/new/1", "12345", 0600);
  home_.WriteOwned(*box + "/cur/2", "123", 0600);
  home_.MkdirOwned(*box + "/cur/sub");
  home_.WriteOwned(*box + "/tmp/3", "1234567", 0600);
  auto usage = store_.MeasureUsage(home_.uid(), kDomain, "info");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Messages, 2);
  EXPECT_EQ(usage->Bytes, 8);
  // A mailbox that doesn't exist has zero usage; it is not an error.
  auto none = store_.MeasureUsage(home_.uid(), kDomain, "nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Messages, 0);
}

TEST_F(MaildirTest, ExportImportRoundTripIntoAnotherAccount) {
  auto box = store_.CreateMailbox(home_.uid(), kDomain, "info");
  ASSERT_TRUE(box);
  home_.WriteOwned(*box + "/cur/1:2,S", "Subject: hi\n\nbody\n", 0600);
  home_.MkdirOwned(*box + "/.Sent/cur", 0700);
  // The mode differs from the other message's 0600, so an import that gave all files one fixed
  // mode would show.
  home_.WriteOwned(*box + "/.Sent/cur/2", "sent\n", 0640);
  home_.Symlink("cur/1:2,S", "Maildir/example.com/info/latest");
  const std::string archive = scratch_.Join("exports/info.tar.gz");
  auto size = store_.Export(home_.uid(), kDomain, "info", archive);
  ASSERT_TRUE(size) << size.error().Message();
  // The answer is the size of the compressed file on disk, not the sum of the messages.
  EXPECT_EQ(*size, static_cast<int64_t>(std::filesystem::file_size(archive)));
  EXPECT_EQ(TestHome::ModeOf(archive) & 07777, 0640U);

  TestHome other;  // same uid scheme, another tree: imported as a second account would be
  const Store other_store(other.Root(), "Maildir", "vestrion",
                          unpack::Unpacker(runner_, VESTRION_UNPACK_BIN));
  // Differs from the exporting uid, so an owner taken over from the archive would show up in the
  // comparison.
  const uint32_t new_uid = home_.uid() + 1;
  auto done = other_store.Import(base::Context(), new_uid, kDomain, "copy", archive);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Entries, 8);  // new, cur, tmp, cur's file, .Sent, .Sent/cur, its file, the link
  const std::string copy = other_store.MailboxDir(new_uid, kDomain, "copy");
  auto want = Tree(*box);
  // Puts the new uid where the old one stands, just after the first space: with uid 1000, "416
  // 1000 sent" becomes "416 1001 sent". Mode, content and link target must match as they are.
  for (auto& [name, what] : want)
    what.replace(what.find(' ') + 1, std::to_string(home_.uid()).size(), std::to_string(new_uid));
  EXPECT_EQ(Tree(copy), want);

  // The same archive again gives the same tree and counts.
  auto again = other_store.Import(base::Context(), new_uid, kDomain, "copy", archive);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Entries, done->Entries);
  EXPECT_EQ(again->Bytes, done->Bytes);
  EXPECT_EQ(Tree(copy), want);
}

TEST_F(MaildirTest, ExportOfAMissingMailboxIsAnEmptyArchive) {
  const std::string archive = scratch_.Join("empty.tar.gz");
  auto size = store_.Export(home_.uid(), kDomain, "nobody", archive);
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(TestHome::ModeOf(archive) & 07777, 0640U);
  // Reading the file back shows that it is a valid archive with no entries, not merely an empty
  // file.
  auto done = store_.Import(base::Context(), home_.uid(), kDomain, "fresh", archive);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Entries, 0);
}

// Tar has no entry type for a socket, so the export must fail as a whole instead of leaving the
// entry out.
TEST_F(MaildirTest, ExportOfASocketFailsAndLeavesNoFile) {
  auto box = store_.CreateMailbox(home_.uid(), kDomain, "info");
  ASSERT_TRUE(box);
  const base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string at = *box + "/new/sock";
  // Strictly less, so that at least one byte of the zeroed sun_path remains as the terminating
  // NUL.
  ASSERT_LT(at.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, at.c_str(), at.size());
  // bind alone creates the socket's file in new; nobody needs to listen on it.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);  // NOLINT
  const std::string archive = scratch_.Join("sock.tar.gz");
  auto size = store_.Export(home_.uid(), kDomain, "info", archive);
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().Message().starts_with("mail: tar maildir: ")) << size.error().Message();
  EXPECT_FALSE(TestHome::Exists(archive));
}

TEST_F(MaildirTest, HostileArchivesWriteNothingOutside) {
  const std::string before = home_.OutsideState();
  struct Case {
    std::string Name;
    std::vector<TarEntry> Entries;
    std::string Want;  // the error's beginning
  };
  // The directory ".." is reported as "../" because libarchive writes directory names with a
  // trailing slash. In the last case both names are harmless: x is a link to outside(), and the
  // refusal comes only when x has to be opened as a directory for x/victim.
  const std::vector<Case> cases = {
      {"parent", {{.Name = "../x", .Content = "x"}}, "mail: refusing tar entry with escape: \"../x\""},
      {"absolute", {{.Name = "/etc/x", .Content = "x"}}, "mail: refusing tar entry with escape: \"/etc/x\""},
      {"climbing",
       {{.Name = "a/../../x", .Content = "x"}},
       "mail: refusing tar entry with escape: \"a/../../x\""},
      {"dot dot", {{.Name = "..", .Type = AE_IFDIR}}, "mail: refusing tar entry with escape: \"../\""},
      {"through a link",
       {{.Name = "x", .Type = AE_IFLNK, .Content = home_.outside()},
        {.Name = "x/victim", .Content = "owned"}},
       "open x: "},
  };
  for (const Case& c : cases) {
    const std::string archive = scratch_.Join(c.Name + ".tar.gz");
    WriteTar(archive, c.Entries);
    auto done = store_.Import(base::Context(), home_.uid(), kDomain, "info", archive);
    ASSERT_FALSE(done) << c.Name;
    EXPECT_TRUE(done.error().Message().starts_with(c.Want)) << c.Name << ": " << done.error().Message();
  }
  EXPECT_EQ(home_.OutsideState(), before);
  EXPECT_FALSE(TestHome::Exists(scratch_.path() + "/x"));
}

// A host without protected hard links lets the account link any file of the home's file
// system into its mailbox: root's files and other accounts' files. Export never reads them,
// import never writes through them nor gives them to the account; the mail server's own
// links between copies of the account's messages still export.
TEST_F(MaildirTest, HardLinksToOtherFilesAreNeitherReadNorWritten) {
  const uint32_t other_uid = home_.uid() + 1;
  const std::string root_file = home_.Root() + "/root-secret";
  const std::string other_file = home_.Root() + "/other-secret";
  TestHome::WriteAs(root_file, "ROOT-SECRET", 0600, 0);
  TestHome::WriteAs(other_file, "OTHER-SECRET", 0600, other_uid);
  const std::string public_file = home_.Root() + "/other-public";
  TestHome::WriteAs(public_file, "OTHER-PUBLIC", 0644, other_uid);
  // Content, owner and mode of the three files as one text, so a single comparison notices a
  // write, a chown or a chmod.
  auto state = [&] {
    std::string s;
    for (const std::string& f : {root_file, other_file, public_file}) {
      s += TestHome::Read(f) + " " + std::to_string(TestHome::OwnerOf(f)) + " " +
           std::to_string(TestHome::ModeOf(f)) + "\n";
    }
    return s;
  };
  const std::string before = state();
  struct Case {
    std::string Name;
    std::string Target;  // what cur/1:2,S is a second name of
    bool WantExport;
  };
  // The third file has mode 0644 and anyone may read it, yet its export must fail too: being
  // readable does not make a file the account's own.
  const std::vector<Case> cases = {
      {"root's file", root_file, false},
      {"another account's file", other_file, false},
      {"another account's readable file", public_file, false},
      {"the account's own message", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts each case with an empty mailbox; otherwise link() would fail with EEXIST on the names
    // left by the case before.
    ASSERT_TRUE(store_.DeleteMailbox(home_.uid(), kDomain, "info"));
    auto box = store_.CreateMailbox(home_.uid(), kDomain, "info");
    ASSERT_TRUE(box);
    home_.WriteOwned(*box + "/new/own", "OWN", 0600);
    // The account's own message has no path until the mailbox exists, so the table leaves its
    // target empty and it is filled in here.
    const std::string target = c.Target.empty() ? *box + "/new/own" : c.Target;
    // A hard link is the same inode under another name, so cur/1:2,S shows the owner and mode of
    // the target.
    ASSERT_EQ(::link(target.c_str(), (*box + "/cur/1:2,S").c_str()), 0);

    const std::string archive = scratch_.Join("hard.tar.gz");
    auto size = store_.Export(home_.uid(), kDomain, "info", archive);
    ASSERT_EQ(static_cast<bool>(size), c.WantExport) << (size ? "" : size.error().Message());
    if (!c.WantExport) {
      // The message must name the entry, so that an operator can find the file that blocks the
      // export.
      EXPECT_NE(size.error().Message().find("cur/1:2,S"), std::string::npos) << size.error().Message();
      EXPECT_FALSE(TestHome::Exists(archive));
    }

    // An import over the linked name replaces the name; the file behind it stays as it was.
    const std::string in = scratch_.Join("in.tar.gz");
    WriteTar(in, {{.Name = "cur/1:2,S", .Perm = 0644, .Content = "IMPORTED"}});
    ASSERT_EQ(::link(target.c_str(), (*box + "/tmp/kept").c_str()), 0);
    auto done = store_.Import(base::Context(), home_.uid(), kDomain, "info", in);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(TestHome::Read(*box + "/cur/1:2,S"), "IMPORTED");
    EXPECT_EQ(TestHome::OwnerOf(*box + "/cur/1:2,S"), home_.uid());
    // The own message must still read "OWN" under its first name; the other files are held to
    // their earlier text by state() below.
    EXPECT_EQ(TestHome::Read(target), c.Target.empty() ? "OWN" : TestHome::Read(c.Target));
    EXPECT_EQ(state(), before) << "nothing was read into an archive, written, chmodded or chowned";
  }
}

TEST_F(MaildirTest, SetIDBitsAreNeverRestored) {
  const std::string archive = scratch_.Join("setid.tar.gz");
  // The set-user-ID and set-group-ID bits are dropped and the rest is kept: 04755 becomes 0755 and
  // 02775 becomes 0775.
  WriteTar(archive, {{.Name = "cur/run", .Perm = 04755, .Content = "#!/bin/sh\n"},
                     {.Name = "shared", .Type = AE_IFDIR, .Perm = 02775}});
  ASSERT_TRUE(store_.Import(base::Context(), home_.uid(), kDomain, "info", archive));
  EXPECT_EQ(TestHome::ModeOf(Box("info") + "/cur/run") & 07777, 0755U);
  EXPECT_EQ(TestHome::ModeOf(Box("info") + "/shared") & 07777, 0775U);
  EXPECT_EQ(TestHome::OwnerOf(Box("info") + "/cur/run"), home_.uid());
  // The archive has no entry for new and no mailbox was created beforehand, so the import itself
  // makes the standard directories and gives them to the account.
  EXPECT_EQ(TestHome::OwnerOf(Box("info") + "/new"), home_.uid());
}

TEST_F(MaildirTest, DeleteAndRemoveTakeTheMailAlong) {
  auto box = store_.CreateMailbox(home_.uid(), kDomain, "info");
  ASSERT_TRUE(box);
  home_.WriteOwned(*box + "/new/1", "m", 0600);
  ASSERT_TRUE(store_.DeleteMailbox(home_.uid(), kDomain, "info"));
  EXPECT_FALSE(TestHome::Exists(*box));
  EXPECT_TRUE(store_.DeleteMailbox(home_.uid(), kDomain, "info"));  // gone already
  // Gives RemoveDomain a domain that still holds a mailbox, so it has to remove a tree and not
  // just an empty directory.
  ASSERT_TRUE(store_.CreateMailbox(home_.uid(), kDomain, "sales"));
  ASSERT_TRUE(store_.RemoveDomain(home_.uid(), kDomain));
  EXPECT_FALSE(TestHome::Exists(home_.In("Maildir/example.com")));
  EXPECT_TRUE(store_.RemoveDomain(home_.uid(), kDomain));
}

}  // namespace
}  // namespace vestrion::agent::maildir
