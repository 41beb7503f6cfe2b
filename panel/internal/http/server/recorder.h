// Test doubles for handlers: a ResponseWriter that records the answer and requests
// built as the server builds them, with the body given as text.
#pragma once

#include <string>

#include "panel/internal/http/server/http.h"

namespace vestrion::httpserver {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Flush() override;
  int Status() const override { return status_; }

  // Code is the answered status (200 when the handler wrote nothing).
  int Code() const { return status_ == 0 ? 200 : status_; }
  // Sent is the header as it stood when the status was written.
  const Headers& Sent() const { return status_ == 0 ? header_ : sent_; }
  const std::string& Body() const { return body_; }
  bool Flushed() const { return flushed_; }

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
};

struct TestRequestOptions {
  std::string Body;
  Headers Header;
  std::string RemoteAddr = "192.0.2.1:1234";
  base::Context Ctx;
};

// NewTestRequest builds a request for target ("/path?query"); it aborts on a target the
// server would refuse, which in a test is a mistake of the test.
Request NewTestRequest(std::string method, std::string target, TestRequestOptions opts = {});

}  // namespace vestrion::httpserver
