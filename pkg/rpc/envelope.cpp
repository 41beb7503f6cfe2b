#include "pkg/rpc/envelope.h"

#include <memory>

namespace vestrion::rpc {

std::string Error::Text() const {
  return base::Format("%s: %s", Code, Message);
}

base::Error Error::ToError() const {
  return base::Error::WithCauses(Text(), {}, std::make_shared<const Error>(*this));
}

}  // namespace vestrion::rpc
