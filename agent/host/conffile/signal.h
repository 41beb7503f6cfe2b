// A service reloaded by a signal to its main process, named by its pid file, rather than
// through a wrapper program that would read and test the whole configuration once more. The
// main process reads its configuration again and replaces its children with new ones: a new
// child is the sign that the new configuration is in force.
//
//   auto r = conffile::SignalReload({.Service = "nginx", .PidFile = "/run/nginx.pid",
//                                    .Signal = SIGHUP, .ErrorLog = "/var/log/nginx/error.log"});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::agent::conffile {

struct SignalReloadOptions {
  std::string_view Service;  // begins the failures ("nginx: reload: ...")
  std::string PidFile;
  int Signal = 0;
  // How long the new children may take; a main process that starts none in that time kept
  // its running configuration (ErrReloadRefused).
  std::chrono::milliseconds Wait{30000};
  // ErrorLog, when set, is the file in which the main process says why it refused ("[emerg]"),
  // so a refusal is known without waiting it out.
  std::string ErrorLog;
  std::string_view RefusalMark = "[emerg]";
  // OldChildLetGo, when set, is what an old child shows in its command line once it takes no
  // new connection: the reload then also waits, within Wait, until every child from before is
  // gone or shows it, so that no new connection meets the old configuration afterwards.
  std::string_view OldChildLetGo;
};

// ReadPid gives the pid that pid_file names, or an error when it names no running process.
base::Result<pid_t> ReadPid(const std::string& pid_file);

// SignalReload signals the main process and waits for one of its children that was not there
// before (and, with OldChildLetGo, for the old ones to let go). Errors: the process is not running; it ended
// on the signal; ErrReloadRefused.
base::Result<void> SignalReload(const SignalReloadOptions& options);

}  // namespace vestrion::agent::conffile
