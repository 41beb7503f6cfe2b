// Apache's move off the address earlier installs gave it (apache::kFormerListen, a port any
// local process may bind) to apache::kListen, for a host whose agent is upgraded before its web
// set-up runs again: Apache's Listen line, the host's catch-all vhost, the agent's Apache vhosts
// (site and suspended) and nginx's ways to Apache move together, or none of them does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::agent::web {

// FileMove is a file and its text before and after the move.
struct FileMove {
  std::string Path;
  std::string Before;
  std::string After;
};

// ListensOn reports whether the ports file's text has Apache listen on addr.
bool ListensOn(std::string_view ports, std::string_view addr);

// MoveApacheLines gives an Apache file's text with each line that names from as the listen
// address or a vhost's address naming to instead; MoveNginxLines does the same with the lines
// by which nginx's vhosts reach Apache (an upstream's server, an earlier form's proxy_pass).
// Every other line is left as it is.
std::string MoveApacheLines(std::string_view text, std::string_view from, std::string_view to);
std::string MoveNginxLines(std::string_view text, std::string_view from, std::string_view to);

// ApacheMoves gives the moves of the ports file, the host's configuration file and the agent's
// vhosts in sites_dir; NginxMoves those of the agent's vhosts in nginx's sites_dir. A file
// that does not change, cannot be read, or (in a sites directory) is not the agent's, is left
// out. An empty path or directory gives nothing.
std::vector<FileMove> ApacheMoves(const std::string& ports_file, const std::string& host_conf_file,
                                  const std::string& sites_dir, std::string_view from, std::string_view to);
std::vector<FileMove> NginxMoves(const std::string& sites_dir, std::string_view from, std::string_view to);

// WriteMoves writes each file's text after the move (after) or before it (!after), keeping
// the file's mode; it gives the first failure and writes the rest all the same, so that a put
// back leaves as little as it can behind.
base::Error WriteMoves(const std::vector<FileMove>& moves, bool after);

}  // namespace vestrion::agent::web
