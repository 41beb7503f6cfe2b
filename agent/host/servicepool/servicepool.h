// PHP-FPM pools of the host's own web applications (phpMyAdmin, webmail): each runs as a
// system user of its own, with its own temporary, upload and session directories, on a socket
// that only nginx's workers may open. Hosting accounts' PHP and the Apache children that serve
// them run as other users, so neither can hand a request to such a pool (which would run any
// file as the application's user) nor read what the application keeps.
//
//   servicepool::Manager pools(runner);
//   auto socket = pools.Apply(ctx, {.Name = "phpmyadmin", .User = "vestrion-pma", ...});
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::servicepool {

// Front is whom nginx's workers run as: the one peer a service socket admits.
struct Front {
  std::string User;
  std::string Group;
  friend bool operator==(const Front&, const Front&) = default;
};

// FrontOf reads the "user" directive of nginx's main configuration text ("user name [group];");
// without one, nginx's own default on Debian (nobody, nogroup).
Front FrontOf(std::string_view nginx_conf);

// Spec is one application's pool.
struct Spec {
  std::string Name;     // pool section, file and socket: "vestrion-<Name>"
  std::string User;     // the application's system user; its group has the same name
  std::string Comment;  // the user's description, when it is made
  // Home is the application's state directory, its user's alone (0700): tmp, upload and
  // sessions lie below it, and the application may keep its own files there.
  std::string Home;
  std::string Version;  // the PHP version whose FPM runs the pool
};

// Identity is the application user's ids.
struct Identity {
  uid_t UID = 0;
  gid_t GID = 0;
};

struct Paths {
  std::string PoolRoot = "/etc/php";
  std::string RunDir = "/run/php";
  std::string NginxConf = "/etc/nginx/nginx.conf";
};

// RenderPool gives the pool file of spec, listening on socket for front alone.
std::string RenderPool(const Spec& spec, const Front& front, std::string_view socket);

// The directories below Home that the pool names.
std::string TempDir(const Spec& spec);
std::string UploadDir(const Spec& spec);
std::string SessionDir(const Spec& spec);

class Manager {
 public:
  // runner runs useradd and php-fpm's configuration test (LC_ALL=C in production).
  explicit Manager(base::Runner& runner, Paths paths = {});

  std::string PoolPath(const Spec& spec) const;
  std::string SocketPath(const Spec& spec) const;

  // EnsureUser makes the application's system user (and group) when there is none, and
  // answers its ids.
  base::Result<Identity> EnsureUser(const base::Context& ctx, const Spec& spec);

  // Apply makes the user and its directories, then writes the pool when its text changed and
  // tests the version's configuration, putting the previous file back when the test fails.
  // It reloads nothing: the caller reloads the version's FPM once its other files are in
  // place. It answers the pool's socket.
  base::Result<std::string> Apply(const base::Context& ctx, const Spec& spec);

  // UpToDate tells whether the pool file is what Apply would write now (nginx's user may have
  // changed since).
  bool UpToDate(const Spec& spec) const;

  // Serves tells whether an application's nginx locations (snippet) name this pool and the pool
  // is up to date: nothing for a start-up repair to do.
  bool Serves(std::string_view snippet, const Spec& spec) const;

  // PrepareDirs makes Home (0700) and the pool's directories below it (0700), all the user's;
  // an existing one is given back to the user. Links are never followed: the application's
  // user may change Home, the agent works in it as root.
  static base::Result<void> PrepareDirs(const Spec& spec, const Identity& id);

 private:
  std::string Render(const Spec& spec) const;

  base::Runner& runner_;
  const Paths paths_;
};

}  // namespace vestrion::agent::servicepool
