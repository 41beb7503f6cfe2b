// The sandbox's mail log: the daemons of the mail stack log through syslog(3), and the sandbox's
// /dev/log is a datagram socket of the test process's own.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::agent::mailtest {

// Trouble gives the lines of log text that tell of a failure (a warning, an error, a rejection,
// a deferral), each headed by the service it concerns ("[postfwd] ..."), or empty.
std::string Trouble(std::string_view text);

// MailLog takes the datagrams sent to a unix socket and keeps them, one line each, in memory
// and in a file.
class MailLog {
 public:
  static base::Result<std::unique_ptr<MailLog>> Listen(const std::string& socket_path,
                                                       const std::string& file_path);
  MailLog(const MailLog&) = delete;
  MailLog& operator=(const MailLog&) = delete;
  ~MailLog() = default;

  // Each takes what the socket holds first: a line logged before the call is in the answer.
  // Mark is the log's length, for Since.
  size_t Mark();
  // Since is the log after mark.
  std::string Since(size_t mark);

 private:
  MailLog() = default;
  void Drain();

  base::UniqueFd socket_;
  base::UniqueFd file_;
  std::mutex mu_;  // guards text_ and the reads of socket_, so lines keep their order
  std::string text_;
  std::jthread reader_;  // last: stopped and joined before the descriptors close
};

}  // namespace vestrion::agent::mailtest
