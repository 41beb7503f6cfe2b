// Hostile archives decoded in a process of their own. Whatever an account uploads or imports
// (its own account archive, a converted backup, a zip for the file manager, a mailbox's tar)
// is parsed by vestrion-unpack running as that account, with no privilege to gain and nothing
// of the agent's environment; the agent reads back only the plain entry frames and writes the
// entries itself, with every check it always made.
//
//   unpack::Unpacker unpacker(runner);
//   auto done = unpacker.Decode(ctx, {.UID = uid, .GID = gid, .Home = home}, fd,
//                               archive::Format::kZip, false, [&](archive::EntrySource& entries) {
//     return WriteThem(entries);
//   });
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "pkg/archive/entries.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::unpack {

inline constexpr std::string_view kProgramName = "vestrion-unpack";

// ProgramBeside is the decoder installed beside the running program (the agent's own folder).
std::string ProgramBeside();

// Identity is whom the decoder runs as: an account, never root.
struct Identity {
  uid_t UID = 0;
  gid_t GID = 0;
  std::string Home = "/";  // its working directory
};

using Consumer = std::function<base::Result<void>(archive::EntrySource& entries)>;

class Unpacker {
 public:
  // program empty: ProgramBeside().
  explicit Unpacker(base::Runner& runner, std::string program = {});

  // Decode runs the decoder over the archive open at fd (the caller keeps it) as who, and hands
  // consume the entries as they arrive. consume may stop early: the decoder is then ended. The
  // error is consume's, else the decoder's own (it could not start, the context ended, it died).
  base::Result<void> Decode(const base::Context& ctx, const Identity& who, int fd, archive::Format format,
                            bool names_only, const Consumer& consume) const;

 private:
  base::Runner& runner_;
  std::string program_;
};

}  // namespace vestrion::agent::unpack
