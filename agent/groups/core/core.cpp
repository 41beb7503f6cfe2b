/*
 * Answers a ping with the host's clock, written as RFC 3339 text in the local zone. Register binds
 * Ping to the dispatcher, and Ping formats the current time on each call.
 */
#include "agent/groups/core/core.h"

#include <ctime>

#include "pkg/base/format.h"

namespace vestrion::agent::core {

std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& /*deps*/) {
  return std::make_unique<Handlers>();
}

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::Ping>(*this);
}

base::Result<rpc::PingResp> Handlers::Ping(const base::Context& /*ctx*/) {
  return rpc::PingResp{.ServerTime = FormatLocalRFC3339Nano(base::Time::Now())};
}

std::string FormatLocalRFC3339Nano(base::Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string out = base::Format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The zero check also keeps the trimming loop from emptying the string; 500000000 ends as .5.
  if (t.Nanosecond() != 0) {
    std::string frac = base::Format("%09d", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off first, so -14400 seconds gives -04:00.
  const long abs = off < 0 ? -off : off;
  return out + base::Format("%s%02d:%02d", off < 0 ? "-" : "+", abs / 3600, (abs % 3600) / 60);
}

}  // namespace vestrion::agent::core
