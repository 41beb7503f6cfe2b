#include "pkg/rpc/envelope.h"

#include <memory>

#include "pkg/base/json_codec.h"

namespace vestrion::rpc {

std::string Error::Text() const {
  return base::Format("%s: %s", Code, Message);
}

base::Error Error::ToError() const {
  return base::Error::WithCauses(Text(), {}, std::make_shared<const Error>(*this));
}

}  // namespace vestrion::rpc

VESTRION_RPC_ENVELOPE_RECORDS(VESTRION_JSON_INSTANTIATE)
