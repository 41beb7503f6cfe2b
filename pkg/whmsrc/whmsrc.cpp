#include "pkg/whmsrc/whmsrc.h"

#include "pkg/base/crypto.h"

namespace vestrion::whmsrc {

WHMClient::WHMClient() = default;
WHMClient::~WHMClient() = default;

std::string WHMClient::URL(std::string_view, const Params*) const {
  return {};
}

base::Result<std::string> WHMClient::callRaw(const base::Context&, std::string_view, const Params*) {
  return base::New("whmapi: not built yet");
}
base::Result<std::string> WHMClient::Probe(const base::Context&) {
  return base::New("whmapi: not built yet");
}
base::Result<std::vector<RemoteAccount>> WHMClient::ListAccounts(const base::Context&) {
  return base::New("whmapi: not built yet");
}
base::Result<std::vector<RemotePackage>> WHMClient::ListPackages(const base::Context&) {
  return base::New("whmapi: not built yet");
}

int64_t parseCPanelSize(std::string_view) {
  return 0;
}

std::string sha256Hex(std::string_view bytes) {
  return base::Sha256Hex(bytes);
}

}  // namespace vestrion::whmsrc
