/*
 * Recognizes cPanel and DirectAdmin backups and replaces them on disk with the converted archive.
 * Both entry points take the same path: open the file, look at its first entries, close it, then
 * let ConvertInPlace open it again, write a temporary file beside it and rename that over the
 * original. A file that is not recognized is left untouched and reported as not converted, without
 * an error. Once a backup is recognized, a failure of its conversion is returned as an error.
 */
#include "panel/internal/api/archives/adapt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "pkg/archive/archive.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/cpanel/cpanel.h"
#include "pkg/directadmin/directadmin.h"

namespace vestrion::api::archives {
namespace {

// Detection reads no further than this many tar headers.
constexpr int kDetectEntries = 80;
// The cap on what a conversion copies, as for URL fetches.
constexpr int64_t kConvertCap = 53687091200;  // 50 GiB

// The word in what goes into the error text, so a failed first look (open) can be told from a
// failed second one (reopen).
base::Result<std::unique_ptr<archive::FdSource>> OpenSource(const std::string& path, std::string_view what) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Errorf("adapt: %s: %w", what, base::PathError("open", path, errno));
  return std::make_unique<archive::FdSource>(std::move(fd));
}

// Converter runs one panel's converter from in to out and gives its summary and error.
template <typename Summary>
using Converter = std::function<std::pair<Summary, base::Error>(archive::ByteSource&, archive::ByteSink&)>;

// ConvertInPlace converts the backup at path into "<path>.converting.vra" and renames that onto
// path; on any failure the staged file stays as it was and no temporary file remains.
template <typename Summary>
std::pair<std::optional<Summary>, base::Error> ConvertInPlace(const std::string& path,
                                                              std::string_view convert_error,
                                                              const Converter<Summary>& convert) {
  // Opens the file anew because detection has already read from its own descriptor; a fresh one
  // starts at offset 0.
  auto in = OpenSource(path, "reopen");
  if (!in) return {std::nullopt, in.error()};
  const std::string tmp = path + ".converting.vra";
  // O_TRUNC clears what an interrupted run may have left under this name, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link. Mode 0600 keeps the customer's data from other
  // users.
  base::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return {std::nullopt, base::Errorf("adapt: tmp create: %w", base::PathError("open", tmp, errno))};
  // The sink gets the bare descriptor while out still owns it, so out has to stay open until the
  // conversion is done.
  archive::FdSink sink(out.get());
  auto [summary, err] = convert(**in, sink);
  // Closed by hand because a write error may only surface at close, which a destructor could not
  // report. release() keeps out from closing the descriptor a second time.
  const int closed = ::close(out.release());
  // Saved at once, since the unlink in fail and other calls may overwrite errno.
  const int close_errno = errno;
  // Moves the summary out, so it may run only once; each use returns straight away.
  const auto fail = [&](base::Error e) {
    ::unlink(tmp.c_str());
    return std::pair<std::optional<Summary>, base::Error>{std::move(summary), std::move(e)};
  };
  if (err) return fail(base::Errorf("adapt: %s: %w", convert_error, err));
  if (closed != 0)
    return fail(base::Errorf("adapt: tmp close: %w", base::PathError("close", tmp, close_errno)));
  // The temporary file lies in the same directory, so the rename replaces the original in one step
  // and a reader sees either the old file or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is built from errno before fail runs its unlink.
    return fail(base::Errorf("adapt: rename: %w", base::PathError("rename", tmp, errno)));
  }
  return {std::move(summary), base::Error{}};
}

CPanelInspectNotes NotesOf(const cpanel::ConvertResult& r) {
  CPanelInspectNotes notes{.MainDomain = r.MainDomain,
                           .NeedsReset = r.NeedsReset,
                           .BytesCopied = r.BytesCopied,
                           .ExpiredSSL = r.ExpiredSSLCount,
                           .DroppedDNSRecords = r.DroppedDNSRecords,
                           .DroppedAliases = r.DroppedAliases,
                           .MultiUserGrants = r.MultiUserGrantsCount};
  for (const auto& c : r.InvalidCrons) notes.InvalidCrons.push_back({.Raw = c.Raw, .Reason = c.Reason});
  return notes;
}

}  // namespace

base::Result<Adapted> AdaptCPanelIfNeeded(const std::string& path, const LogFn& log) {
  auto probe = OpenSource(path, "open");
  if (!probe) return probe.error();
  auto found = cpanel::Detect(**probe, kDetectEntries);
  // Closes the descriptor used for detection; ConvertInPlace opens its own.
  probe->reset();
  // A file that cannot be read as a pkgacct backup is simply not one.
  if (!found || !found->Found) return Adapted{};
  if (log) log(base::Format("cPanel archive detected (user=%s, prefix=%q)", found->User, found->Prefix));
  // The function holds log by reference, which is enough because it is used only while this call
  // runs. Without a log it stays empty.
  const cpanel::WarnFn warn =
      log ? cpanel::WarnFn([&log](const std::string& m) { log(m); }) : cpanel::WarnFn{};
  auto [summary, err] = ConvertInPlace<cpanel::ConvertResult>(
      path, "convert", [&warn](archive::ByteSource& in, archive::ByteSink& out) {
        cpanel::Conversion c = cpanel::Convert(in, out, "", kConvertCap, warn);
        return std::pair{std::move(c.Result), std::move(c.Err)};
      });
  if (err) return err;
  // The summary is set here: ConvertInPlace returns it empty only together with an error, and that
  // was handled above.
  return Adapted{.Converted = true, .CPanel = NotesOf(*summary)};
}

base::Result<Adapted> AdaptDAIfNeeded(const std::string& path, const LogFn& log) {
  auto probe = OpenSource(path, "open");
  if (!probe) return probe.error();
  auto found = directadmin::Detect(**probe, kDetectEntries);
  probe->reset();
  // A failed detection counts as no match, so a damaged or unrelated file passes without an error.
  if (!found || !found->Found) return Adapted{};
  if (log) log(base::Format("DirectAdmin archive detected (user=%s)", found->Username));
  const directadmin::WarnFn warn =
      log ? directadmin::WarnFn([&log](const std::string& m) { log(m); }) : directadmin::WarnFn{};
  auto [summary, err] = ConvertInPlace<directadmin::ConvertResult>(
      path, "directadmin convert", [&warn](archive::ByteSource& in, archive::ByteSink& out) {
        directadmin::Conversion c = directadmin::Convert(in, out, "", kConvertCap, warn);
        return std::pair{std::move(c.Result), std::move(c.Err)};
      });
  if (err) return err;
  // CPanel stays empty, as the notes exist only for cPanel backups.
  return Adapted{.Converted = true};
}

}  // namespace vestrion::api::archives
