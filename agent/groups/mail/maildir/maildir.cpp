/*
 * Creates, measures, removes, exports and imports mailbox directories in an account's home,
 * working on open directory descriptors rather than path strings. Store's operations check names
 * with Validate, then WalkFromHome opens the path component by component and returns the last
 * descriptor for later calls to act on. Export hands it to WriteArchive, where Exporter recurses
 * through the tree and streams entries into libarchive. Import has the decoder supply entries to
 * Importer, which cleans names, refuses escaping ones and renames finished files into place. Both
 * open the archive file before AsAccount switches identity for the mailbox content.
 */
#include "agent/groups/mail/maildir/maildir.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "agent/host/fsops/fsops.h"
#include "agent/host/hometree/hometree.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::maildir {
namespace {

// Mode of the directories made on the way to a mailbox. Write also ORs it into an archive's
// directory modes, so the account can enter what it imported.
constexpr mode_t kDirMode = 0700;
constexpr std::array<const char*, 3> kSubdirs = {"new", "cur", "tmp"};
// 64 << 10 is 65536 bytes, the size of the one buffer that an Exporter or Importer reuses for its
// files.
constexpr size_t kCopyBuffer = size_t{64} << 10;

// archive_write_free also closes an archive that is still open, so WriteArchive can return early
// without leaking the writer.
struct WriterFree {
  void operator()(::archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<::archive, WriterFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

base::Error ArchiveError(::archive* a) {
  // libarchive gives null when no error text was set, hence the fallback. The writer must still be
  // alive here.
  const char* text = archive_error_string(a);
  return base::New(text != nullptr ? text : "archive error");
}

// A local_part of nullopt checks the domain alone, for the operations on a whole domain. Callers
// run this before the names become path components.
base::Error Validate(std::string_view domain, std::optional<std::string_view> local_part) {
  if (base::Error err = types::ValidateDomainName(domain)) return base::Errorf("mail: %s", err.Message());
  if (local_part) {
    if (base::Error err = types::ValidateMailLocalPart(*local_part))
      return base::Errorf("mail: %s", err.Message());
  }
  return {};
}

// Lets callers treat an absent directory as a normal case: nothing to remove, no usage, or an
// empty export.
bool Missing(const base::Error& err) {
  return err.Is(base::ErrNotExist);
}

// OpenDirAt opens the directory name of parent, never through a symbolic link.
base::Result<base::UniqueFd> OpenDirAt(int parent, const std::string& name, const std::string& path) {
  // The lookup goes by name relative to parent; path serves the error text alone. O_NOFOLLOW
  // together with O_DIRECTORY makes a symbolic link or a plain file in this place an error.
  base::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  return fd;
}

// MakeDirAt opens the directory name of parent, making it with mode when it is missing.
base::Result<base::UniqueFd> MakeDirAt(int parent, const std::string& name, mode_t mode,
                                       const std::string& path) {
  bool made = true;
  if (::mkdirat(parent, name.c_str(), mode) != 0) {
    // An existing name is accepted at this point whatever its type. OpenDirAt below then fails if
    // it is not a real directory.
    if (errno != EEXIST) return base::PathError("mkdir", path, errno);
    made = false;
  }
  auto fd = OpenDirAt(parent, name, path);
  if (!fd) return fd.error();
  // mkdirat applies the umask, so the exact mode is set on the open descriptor. A directory that
  // was there before keeps its mode.
  if (made && ::fchmod(fd->get(), mode) != 0) return base::PathError("chmod", path, errno);
  return fd;
}

// Gives the open file to uid and to the group of the same number. Working on the descriptor means
// that a rename or a link swapped in at path can't redirect the change; path is for the message.
base::Result<void> ChownFd(int fd, uint32_t uid, const std::string& path) {
  while (::fchown(fd, uid, uid) != 0) {
    if (errno != EINTR) return base::Errorf("mail: chown %s: %w", path, base::SysError(errno));
  }
  return {};
}

// SplitRel splits a clean relative path at its slashes.
std::vector<std::string> SplitRel(std::string_view rel) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from < rel.size()) {
    // find gives npos after the last slash, and min turns that into the end of the string. For
    // "a//b" the parts are "a" (0 to 1), an empty one at 2 that is dropped, and "b" (3 to 4).
    const size_t slash = std::min(rel.find('/', from), rel.size());
    if (slash > from) parts.emplace_back(rel.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

// CleanName resolves repeated slashes, "." and inner ".." of an archive entry's name
// lexically (an absolute name stays absolute) and drops a leading "./".
std::string CleanName(std::string_view name) {
  const bool absolute = name.starts_with('/');
  std::vector<std::string> out;
  for (std::string& part : SplitRel(name)) {
    if (part == ".") continue;
    // A ".." cancels the component before it, unless that is itself a ".." that was kept. So
    // "a/../../b" drops "a", keeps the second ".." and gives "../b", which Escapes then refuses.
    if (part == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
      continue;
    }
    // Nothing lies above the root, so "/../x" becomes "/x". It is still absolute and is refused by
    // Escapes.
    if (part == ".." && absolute) continue;
    out.push_back(std::move(part));
  }
  std::string clean = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean += '/';
    clean += out[i];
  }
  return clean;
}

// Expects a name from CleanName, where ".." can remain only at the front of a relative name. A raw
// name such as "a/.." would not be matched here.
bool Escapes(std::string_view clean) {
  return clean == ".." || clean.starts_with("../") || clean.find("/../") != std::string_view::npos ||
         clean.starts_with('/');
}

// GiveToPanel hands an exported archive to the panel's user, where the host has one.
void GiveToPanel(int fd, const std::string& owner) {
  // With an empty owner, or one the host does not know, the file keeps its present owner and just
  // gets its mode set.
  if (!owner.empty()) {
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    // getpwnam_r returns 0 for an unknown user too and reports that through a null found, so both
    // are tested.
    if (::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      (void)::fchown(fd, found->pw_uid, found->pw_gid);
  }
  (void)::fchmod(fd, 0640);
}

// Exporter writes the walk of a mailbox into an archive. A file with more than one name is
// taken only when it is the account's (the mail server links copies of a message that way):
// another one may be a link the account made to a file that is not its own.
class Exporter {
 public:
  Exporter(::archive* writer, uint32_t uid) : writer_(writer), uid_(uid) {}

  // Recurses together with Add: Walk lists a directory, Add writes one name and calls Walk again
  // for a subdirectory. prefix is empty or ends in a slash, so "cur/" and "m1" give the archive
  // name "cur/m1". The first failing entry ends the whole walk.
  base::Result<void> Walk(int dir, const std::string& prefix) {
    const base::UniqueFd listing(::dup(dir));
    if (!listing) return base::SysError(errno);
    auto names = hometree::ReadDirNames(listing.get());
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (auto r = Add(dir, name, prefix + name); !r) return r;
    }
    return {};
  }

 private:
  base::Result<void> Add(int dir, const std::string& name, const std::string& rel) {
    struct stat st {};
    // Looks at the name itself, so a symbolic link is stored as a link and its target is not
    // visited.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::PathError("stat", rel, errno);
    if (S_ISDIR(st.st_mode)) {
      auto sub = OpenDirAt(dir, name, rel);
      if (!sub) return sub.error();
      // The directory's header goes out before its content, so an import meets the directory entry
      // before the files in it. The trailing slash is the tar convention for directories.
      if (auto r = Header(rel + "/", st, AE_IFDIR, 0, nullptr); !r) return r;
      return Walk(sub->get(), rel + "/");
    }
    if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> target{};
      // readlinkat writes no terminating NUL, so the string below is built from the returned
      // length.
      const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size() - 1);
      if (n < 0) return base::PathError("readlink", rel, errno);
      const std::string link(target.data(), static_cast<size_t>(n));
      return Header(rel, st, AE_IFLNK, 0, link.c_str());
    }
    // A socket, FIFO or device makes the export fail instead of being left out silently.
    if (!S_ISREG(st.st_mode)) return base::Errorf("%s: not a file, directory or symbolic link", rel);
    // The name may have changed since fstatat. O_NOFOLLOW refuses a link put there, and O_NONBLOCK
    // keeps the open from hanging on a FIFO.
    const base::UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return base::PathError("open", rel, errno);
    // Type, owner, link count and size are taken again from the open file, because that is the
    // file Copy reads. The earlier result described the name at an earlier moment.
    if (::fstat(file.get(), &st) != 0) return base::PathError("stat", rel, errno);
    if (!S_ISREG(st.st_mode)) return base::Errorf("%s: not a file, directory or symbolic link", rel);
    // A message of the account with two names is exported. A file of another owner with two names
    // stops the export, even where the account could read it.
    if (st.st_nlink > 1 && st.st_uid != uid_)
      return base::Errorf("%s: refusing a hard-linked file the account does not own", rel);
    if (auto r = Header(rel, st, AE_IFREG, st.st_size, nullptr); !r) return r;
    return Copy(file.get(), st.st_size, rel);
  }

  base::Result<void> Header(const std::string& rel, const struct stat& st, unsigned type, int64_t size,
                            const char* link) {
    // Writes one entry header. size must be what Copy will deliver, and is 0 for directories and
    // links, which carry no data.
    const Entry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), rel.c_str());
    archive_entry_set_filetype(entry.get(), type);
    // Set-id and sticky bits are recorded here; Importer::Write masks them out again.
    archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    archive_entry_set_size(entry.get(), size);
    // The time is stored in whole seconds; the fraction is dropped.
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
    // Owner and group are written as 0, so the archive does not carry the account's number. An
    // import takes ownership from its own uid instead.
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (link != nullptr) archive_entry_set_symlink(entry.get(), link);
    // A status of ARCHIVE_WARN is tolerated, since the header was still written; the codes below
    // it are failures.
    if (archive_write_header(writer_, entry.get()) < ARCHIVE_WARN) return ArchiveError(writer_);
    return {};
  }

  base::Result<void> Copy(int fd, int64_t size, const std::string& rel) {
    int64_t left = size;
    while (left > 0) {
      // Reads no further than the size in the header, so a file that grows meanwhile can't overrun
      // its entry. A size of 100000 asks for 65536 bytes and, after a full read, for the remaining
      // 34464.
      const ssize_t n = ::read(fd, buf_.data(), std::min<size_t>(buf_.size(), static_cast<size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("read", rel, errno);
      if (n == 0) break;  // shrank while read: the archive pads the rest
      if (archive_write_data(writer_, buf_.data(), static_cast<size_t>(n)) < 0) return ArchiveError(writer_);
      left -= n;
    }
    if (archive_write_finish_entry(writer_) < ARCHIVE_WARN) return ArchiveError(writer_);
    return {};
  }

  ::archive* writer_;
  // The account whose hard-linked files are accepted in Add.
  uint32_t uid_;
  std::vector<char> buf_ = std::vector<char>(kCopyBuffer);
};

// Importer writes the entries of an archive below a mailbox directory. It runs as the
// account: a file is written under a new name and renamed over the old one, so a file that
// the account linked into its mailbox is never written through, whatever it points at.
class Importer {
 public:
  Importer(archive::EntrySource& entries, int mailbox) : entries_(entries), mailbox_(mailbox) {}

  // Handles entries in archive order until the source has no more. A failure returns at once and
  // leaves the entries already written in the mailbox, as there is no rollback.
  base::Result<Imported> Run() {
    Imported done;
    for (;;) {
      auto next = entries_.Next();
      if (!next) return base::Errorf("mail: tar next: %w", next.error());
      if (!*next) return done;
      const archive::EntryHeader& h = **next;
      std::string name = CleanName(h.Name);
      // An entry such as "./" names the mailbox itself, which already exists, so it is passed over
      // and not counted.
      if (name.empty() || name == ".") continue;
      // The check must come after cleaning: "./cur/../../x" begins harmlessly but cleans to
      // "../x".
      if (Escapes(name)) return base::Errorf("mail: refusing tar entry with escape: %q", h.Name);
      auto handled = Write(h, name, done);
      if (!handled) return handled.error();
      if (*handled) ++done.Entries;
    }
  }

 private:
  // Parent opens the directory that holds the last component of name, walking from the
  // mailbox without following links; make creates what is missing.
  base::Result<base::UniqueFd> Parent(const std::vector<std::string>& parts, bool make) {
    // The duplicate gives the caller a descriptor of its own and leaves mailbox_ open for the next
    // entry. For a name with a single component the loop does not run and this duplicate is the
    // result.
    base::UniqueFd dir(::dup(mailbox_));
    if (!dir) return base::SysError(errno);
    std::string path;
    // Stops before the last component: "cur/sub/m1" opens "cur", then "sub" inside it, and leaves
    // "m1" to the caller.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      path += (i > 0 ? "/" : "") + parts[i];
      auto next =
          make ? MakeDirAt(dir.get(), parts[i], kDirMode, path) : OpenDirAt(dir.get(), parts[i], path);
      if (!next) return next.error();
      dir = std::move(*next);
    }
    return dir;
  }

  // Write puts one entry in place; false when its type is skipped.
  base::Result<bool> Write(const archive::EntryHeader& h, const std::string& name, Imported& done) {
    // Run has already skipped empty names and refused "/", so parts has at least one element and
    // back() is valid.
    const std::vector<std::string> parts = SplitRel(name);
    const std::string& last = parts.back();
    // Keeps the nine permission bits, which drops set-user-id, set-group-id and sticky.
    const mode_t perm = h.Mode & 0777;
    switch (h.Type) {
      case archive::EntryType::kFile: {
        auto parent = Parent(parts, true);
        if (!parent) return parent.error();
        // The owner can read and write the file whatever the archive says: 0444 becomes 0644.
        return Replace(parent->get(), last, name, perm | 0600, done);
      }
      // symlinkat does not replace an existing name, so the old one is unlinked first. A directory
      // in that place survives the unlink and makes symlinkat fail. The target is stored as given;
      // a later entry below this link fails, because Parent does not follow links.
      case archive::EntryType::kSymlink: {
        auto parent = Parent(parts, true);
        if (!parent) return parent.error();
        (void)::unlinkat(parent->get(), last.c_str(), 0);
        if (::symlinkat(h.LinkTarget.c_str(), parent->get(), last.c_str()) != 0)
          return base::PathError("symlink", name, errno);
        return true;
      }
      case archive::EntryType::kDir: {
        auto parent = Parent(parts, true);
        if (!parent) return parent.error();
        // The mode applies just to a directory made here, with 0500 becoming 0700. One that
        // existed, or that Parent made for an earlier entry, keeps its mode.
        auto dir = MakeDirAt(parent->get(), last, perm | kDirMode, name);
        if (!dir) return dir.error();
        return true;
      }
      default:
        return false;  // hard links, devices, FIFOs: never made
    }
  }

  // Replace writes the entry's data to a new file beside last and renames it onto last.
  base::Result<bool> Replace(int parent, const std::string& last, const std::string& name, mode_t perm,
                             Imported& done) {
    // Eight random bytes become 16 hex digits in the temporary name. O_EXCL below makes the open
    // fail on a name that exists, so no existing file is opened for writing. The name must be in
    // the same directory as last for the rename to be a plain replacement.
    auto token = base::RandomBytes(8);
    if (!token) return token.error();
    const std::string tmp = ".import." + base::HexEncode(*token);
    base::UniqueFd file(
        ::openat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (!file) return base::PathError("open", name, errno);
    // Removes the temporary file on failure. The error is built from errno before this runs, so
    // the close and unlink here can't change it.
    auto fail = [&](base::Error err) -> base::Result<bool> {
      file.reset();
      (void)::unlinkat(parent, tmp.c_str(), 0);
      return err;
    };
    // The umask may have cleared bits in openat, so the mode is set again before the file appears
    // under its final name.
    if (::fchmod(file.get(), perm) != 0) return fail(base::PathError("chmod", name, errno));
    if (auto r = Copy(file.get(), name, done); !r) return fail(r.error());
    // Closed before the rename, so that a late write error keeps the old file in place. release()
    // gives up ownership first, which prevents a second close of the same number.
    if (::close(file.release()) != 0) return fail(base::PathError("close", name, errno));
    // Rename swaps the name in one step: a reader finds the old message or the complete new one.
    // Other names of an old hard-linked file keep their content.
    if (::renameat(parent, tmp.c_str(), parent, last.c_str()) != 0) {
      const base::Error err = base::PathError("rename", name, errno);
      (void)::unlinkat(parent, tmp.c_str(), 0);
      return err;
    }
    return true;
  }

  // Streams the current entry's data until a read of 0 bytes. It must run before Run asks for the
  // next entry.
  base::Result<bool> Copy(int fd, const std::string& name, Imported& done) {
    for (;;) {
      auto n = entries_.Content().Read(buf_);
      if (!n) return n.error();
      if (*n == 0) return true;
      if (auto w = base::WriteAll(fd, std::string_view(buf_.data(), *n)); !w)
        return base::Wrap(w.error(), "write %s", name);
      done.Bytes += static_cast<int64_t>(*n);
    }
  }

  archive::EntrySource& entries_;
  // Borrowed from Import, which keeps it open for the whole run; this class does not close it.
  int mailbox_;
  std::vector<char> buf_ = std::vector<char>(kCopyBuffer);
};

}  // namespace

Store::Store(std::string home_root, std::string subdir, std::string archive_owner,
             std::optional<unpack::Unpacker> decoder)
    : home_root_(std::move(home_root)),
      subdir_(std::move(subdir)),
      archive_owner_(std::move(archive_owner)),
      decoder_(std::move(decoder)) {}

// Home root and uid make the path: "/home" and 1001 give "/home/u1001".
std::string Store::HomeOf(uint32_t uid) const {
  return base::Format("%s/u%d", home_root_, uid);
}

std::string Store::DomainDir(uint32_t uid, std::string_view domain) const {
  return base::Format("%s/%s/%s", HomeOf(uid), subdir_, domain);
}

// Builds the text without checking it, so names need Validate beforehand. With the default
// settings, uid 1001, example.org and info give "/home/u1001/Maildir/example.org/info".
std::string Store::MailboxDir(uint32_t uid, std::string_view domain, std::string_view local_part) const {
  return base::Format("%s/%s", DomainDir(uid, domain), local_part);
}

namespace {

// Walk opens the directories of names below the home of uid, one by one without following a
// link: make creates missing ones (kDirMode, left to root) and the home itself where it is
// missing.
base::Result<base::UniqueFd> WalkFromHome(const std::string& home, const std::vector<std::string>& names,
                                          bool make) {
  if (make) {
    // Only a walk that creates may make the home. A read or a removal reports a missing home as an
    // error, which callers test with Missing.
    if (auto r = base::MkdirAll(home, kDirMode); !r) return r.error();
  }
  // O_NOFOLLOW covers the last component, the home itself. The names below it are then opened
  // relative to dir, one at a time.
  base::UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return base::PathError("open", home, errno);
  std::string path = home;
  for (const std::string& name : names) {
    path += "/" + name;
    auto next = make ? MakeDirAt(dir.get(), name, kDirMode, path) : OpenDirAt(dir.get(), name, path);
    if (!next) return next.error();
    // The move closes the previous directory, so one descriptor remains at the end.
    dir = std::move(*next);
  }
  return dir;
}

}  // namespace

base::Result<void> Store::EnsureDomain(uint32_t uid, std::string_view domain) const {
  // Uid 0 is refused because the directories would otherwise be handed to root.
  if (uid == 0) return base::New("mail: uid required");
  if (base::Error err = Validate(domain, std::nullopt)) return err;
  const std::string home = HomeOf(uid);
  // The Maildir root stays open in its own descriptor, because both it and the domain directory
  // are given to the account below.
  auto root = WalkFromHome(home, {subdir_}, true);
  if (!root) return base::Errorf("mail: mkdir domain maildir: %w", root.error());
  auto dom = MakeDirAt(root->get(), std::string(domain), kDirMode, DomainDir(uid, domain));
  if (!dom) return base::Errorf("mail: mkdir domain maildir: %w", dom.error());
  if (auto r = ChownFd(root->get(), uid, home + "/" + subdir_); !r) return r;
  return ChownFd(dom->get(), uid, DomainDir(uid, domain));
}

base::Result<void> Store::RemoveDomain(uint32_t uid, std::string_view domain) const {
  if (base::Error err = Validate(domain, std::nullopt)) return err;
  auto root = WalkFromHome(HomeOf(uid), {subdir_}, false);
  // Without a Maildir root there can be no domain in it, so this counts as success.
  if (!root) return Missing(root.error()) ? base::Result<void>() : base::Result<void>(root.error());
  return hometree::RemoveAt(root->get(), std::string(domain), DomainDir(uid, domain));
}

base::Result<std::string> Store::CreateMailbox(uint32_t uid, std::string_view domain,
                                               std::string_view local_part) const {
  if (uid == 0) return base::New("mail: uid required");
  if (base::Error err = Validate(domain, local_part)) return err;
  const std::string path = MailboxDir(uid, domain, local_part);
  // Creates missing parents too but changes no owner on them, so EnsureDomain has to run first for
  // the domain directory to be the account's.
  auto box = WalkFromHome(HomeOf(uid), {subdir_, std::string(domain), std::string(local_part)}, true);
  if (!box) return base::Errorf("mail: mkdir maildir %s: %w", path, box.error());
  if (auto r = ChownFd(box->get(), uid, path); !r) return r.error();
  for (const char* sub : kSubdirs) {
    const std::string sub_path = path + "/" + sub;
    // Existing subdirectories are accepted and given to the account again, so a repeated call
    // completes a half-made mailbox.
    auto dir = MakeDirAt(box->get(), sub, kDirMode, sub_path);
    if (!dir) return base::Errorf("mail: mkdir maildir %s: %w", sub_path, dir.error());
    if (auto r = ChownFd(dir->get(), uid, sub_path); !r) return r.error();
  }
  return path;
}

base::Result<void> Store::DeleteMailbox(uint32_t uid, std::string_view domain,
                                        std::string_view local_part) const {
  if (base::Error err = Validate(domain, local_part)) return err;
  auto dom = WalkFromHome(HomeOf(uid), {subdir_, std::string(domain)}, false);
  // A missing domain directory means that the mailbox is gone as well.
  if (!dom) return Missing(dom.error()) ? base::Result<void>() : base::Result<void>(dom.error());
  return hometree::RemoveAt(dom->get(), std::string(local_part), MailboxDir(uid, domain, local_part));
}

base::Result<Usage> Store::MeasureUsage(uint32_t uid, std::string_view domain,
                                        std::string_view local_part) const {
  if (base::Error err = Validate(domain, local_part)) return err;
  Usage usage;
  // tmp is left out because a Maildir holds unfinished deliveries there. Two files of 1000 and 500
  // bytes in new, with cur missing, give 2 messages and 1500 bytes.
  for (const char* sub : {"new", "cur"}) {
    auto dir = WalkFromHome(HomeOf(uid), {subdir_, std::string(domain), std::string(local_part), sub}, false);
    if (!dir && Missing(dir.error())) continue;
    if (!dir) return dir.error();
    const base::UniqueFd listing(::dup(dir->get()));
    if (!listing) return base::SysError(errno);
    auto names = hometree::ReadDirNames(listing.get());
    if (!names) return names.error();
    for (const std::string& name : *names) {
      struct stat st {};
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // delivered away
      // Subdirectories are not messages. A symbolic link is counted with its own size, not its
      // target's, since the stat above does not follow it.
      if (S_ISDIR(st.st_mode)) continue;
      ++usage.Messages;
      usage.Bytes += st.st_size;
    }
  }
  return usage;
}

namespace {

// WriteArchive writes the tree at box (none: a missing mailbox) of the account uid as a
// gzip-compressed ustar archive to fd.
base::Result<void> WriteArchive(int fd, std::optional<int> box, uint32_t uid) {
  // The writer does not own fd: closing it ends the tar and gzip streams but leaves fd open, which
  // Export needs for the owner, the size and its own checked close.
  const Writer writer(archive_write_new());
  if (!writer) return base::New("archive_write_new failed");
  // A last block of 1 byte means that the output is not padded up to a full block.
  if (archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK)
    return ArchiveError(writer.get());
  base::Error walked;
  // With no box the walk is skipped and closing still produces a valid archive without entries.
  if (box) {
    Exporter exporter(writer.get(), uid);
    if (auto r = exporter.Walk(*box, ""); !r) walked = r.error();
  }
  // The first failure wins: of the walk, then of closing the tar and gzip streams.
  const int closed = archive_write_close(writer.get());
  if (walked) return walked;
  if (closed != ARCHIVE_OK) return ArchiveError(writer.get());
  return {};
}

}  // namespace

base::Result<int64_t> Store::Export(uint32_t uid, std::string_view domain, std::string_view local_part,
                                    const std::string& out_path) const {
  if (uid == 0) return base::New("mail: uid required");
  if (base::Error err = Validate(domain, local_part)) return err;
  if (out_path.empty()) return base::New("mail: out_path required");
  // Stays empty for a missing mailbox, which is exported as an empty archive; other errors end the
  // call.
  std::optional<base::UniqueFd> box;
  if (auto opened =
          WalkFromHome(HomeOf(uid), {subdir_, std::string(domain), std::string(local_part)}, false)) {
    box = std::move(*opened);
  } else if (!Missing(opened.error())) {
    return base::Errorf("mail: stat maildir: %w", opened.error());
  }
  const size_t slash = out_path.rfind('/');
  // Makes the parent when there is one to make. "/backups/a/m.tar.gz" needs "/backups/a", while a
  // bare name or one directly below "/" needs nothing.
  if (slash != std::string::npos && slash > 0) {
    if (auto made = base::MkdirAll(out_path.substr(0, slash), 0750); !made) {
      if (!box) return made.error();
      return base::Errorf("mail: mkdir tar parent: %w", made.error());
    }
  }
  // Opened before AsAccount, so the account needs no access to the place where the archive goes.
  // O_TRUNC discards an earlier archive of that name, and O_NOFOLLOW refuses a link as the last
  // component.
  base::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!out) {
    const base::Error err = base::PathError("open", out_path, errno);
    if (!box) return err;
    return base::Errorf("mail: create tar: %w", err);
  }
  // The mailbox is read as the account: what it could not read itself stays out.
  auto wrote = box ? fsops::AsAccount(uid, [&] { return WriteArchive(out.get(), box->get(), uid); })
                   : WriteArchive(out.get(), std::nullopt, uid);
  if (!wrote) {
    (void)::unlink(out_path.c_str());
    if (!box) return wrote.error();
    return base::Errorf("mail: tar maildir: %w", wrote.error());
  }
  // Handed over after writing has succeeded, so the panel's user does not get a partial archive.
  GiveToPanel(out.get(), archive_owner_);
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return base::PathError("stat", out_path, errno);
  // Closing can still report a write error, so success is returned after it and a failed archive
  // is removed.
  if (::close(out.release()) != 0) {
    (void)::unlink(out_path.c_str());
    return base::Errorf("mail: tar maildir: %w", base::PathError("close", out_path, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

base::Result<Imported> Store::Import(const base::Context& ctx, uint32_t uid, std::string_view domain,
                                     std::string_view local_part, const std::string& src_path) const {
  if (uid == 0) return base::New("mail: uid required");
  if (base::Error err = Validate(domain, local_part)) return err;
  if (src_path.empty()) return base::New("mail: src_path required");
  struct stat src_st {};
  // Checked early so that a wrong source path fails before any directory is made.
  if (::stat(src_path.c_str(), &src_st) != 0)
    return base::Errorf("mail: stat tar: %w", base::PathError("stat", src_path, errno));

  const std::string home = HomeOf(uid);
  std::vector<std::string> names;
  base::UniqueFd box;
  // Walks from the home once per level, with names growing from the Maildir root to the domain to
  // the mailbox, so that each level can be given to the account. After the last round box holds
  // the mailbox.
  for (const std::string& name : {subdir_, std::string(domain), std::string(local_part)}) {
    names.push_back(name);
    std::string path = home;
    for (const std::string& n : names) path += "/" + n;
    auto dir = WalkFromHome(home, names, true);
    if (!dir) return base::Errorf("mail: mkdir %s: %w", path, dir.error());
    if (auto r = ChownFd(dir->get(), uid, path); !r) return r.error();
    box = std::move(*dir);
  }

  // Opened with the caller's rights and passed on as a descriptor, so the account need not be able
  // to reach src_path.
  const base::UniqueFd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return base::Errorf("mail: open tar: %w", base::PathError("open", src_path, errno));
  if (!decoder_) return base::New("mail: no decoder for the archive");

  // Decoded apart as the account, written as the account: everything below the mailbox is
  // the account's already.
  Imported done;
  auto decoded = decoder_->Decode(ctx, {.UID = uid, .GID = uid}, src.get(), archive::Format::kTarGz, false,
                                  [&](archive::EntrySource& entries) -> base::Result<void> {
                                    Importer importer(entries, box.get());
                                    // The switch of identity spans the whole run, so new files and
                                    // directories belong to the account without a chown.
                                    auto r = fsops::AsAccount(uid, [&] { return importer.Run(); });
                                    if (!r) return r.error();
                                    // Copied out on success alone; a failed run returns its error
                                    // and no counts.
                                    done = *r;
                                    return {};
                                  });
  if (!decoded) return decoded.error();

  // The Maildir keeps its three directories whatever the archive held.
  for (const char* sub : kSubdirs) {
    // This runs outside AsAccount, so a directory made here has to be given to the account. A
    // failure is ignored: the mail is already in place and its counts are still returned.
    if (auto dir = MakeDirAt(box.get(), sub, kDirMode, sub)) (void)::fchown(dir->get(), uid, uid);
  }
  return done;
}

}  // namespace vestrion::agent::maildir
