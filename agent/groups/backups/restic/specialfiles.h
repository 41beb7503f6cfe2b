// Special files (FIFOs, sockets, devices) in a tree that restic backs up. restic records one it
// sees as such without reading it, but 0.14 opens a regular file without O_NONBLOCK: a file
// that its owner swaps for a FIFO between restic's look and its open holds restic in open()
// until some writer comes. The backup leaves the special files it finds out, and releases a
// reader stuck on a FIFO that came later by opening the FIFO's other end for a moment.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::agent::restic {

// WalkLimits bound one walk of a tree an account fills as it likes.
struct WalkLimits {
  int64_t MaxEntries = 2'000'000;  // entries looked at, over all directories
  int MaxDepth = 256;              // directories below the root descended into
  size_t MaxListed = 1000;         // special files listed (each is a pattern restic tests every path with)
};

// SpecialFiles lists the FIFOs, sockets and devices below root as absolute paths, reached by
// descriptors that follow no link; past a limit (or once ctx ends) it stops quietly with what it
// found. An error only when root itself cannot be opened as a directory.
base::Result<std::vector<std::string>> SpecialFiles(const base::Context& ctx, const std::string& root,
                                                    const WalkLimits& limits);

// Unread is what a backup of a tree leaves out: its special files, and the second names of
// files its owner does not own (a hard link an account made in its home to root's /etc/shadow
// or to another account's file, which root's read would take into the account's backup and a
// restore would give to the account).
struct Unread {
  std::vector<std::string> Special;
  std::vector<std::string> ForeignLinks;  // regular files of more than one name, another's
  // The walk looked at every entry and listed every second name of another's file: false past
  // a limit, once ctx ended, or where a directory could not be read.
  bool Whole = true;
};

// LeftOut lists both below root (whose owner owns the tree) as absolute paths, in one walk as
// SpecialFiles makes it; each list stops at the limit's MaxListed.
base::Result<Unread> LeftOut(const base::Context& ctx, const std::string& root, const WalkLimits& limits);

// ExcludePattern is the line of a restic exclude file that matches path. restic expands "$"
// names and trims white space in such a file, and one line cannot hold a line break: those
// characters become wildcards, so the pattern also matches names that differ only there.
std::string ExcludePattern(std::string_view path);

// ReleaseFIFOs opens for writing, without waiting, and closes at once each FIFO below root that
// known does not hold, so that a reader stuck opening one goes on and reads its end. What is
// opened is the very file found to be a FIFO (reopened from its O_PATH descriptor), never what a
// name leads to afterwards. Answers how many readers were released.
int ReleaseFIFOs(const base::Context& ctx, const std::string& root, const std::set<std::string>& known,
                 const WalkLimits& limits);

}  // namespace vestrion::agent::restic
