#pragma once

#include <string_view>

namespace vestrion::base {

// VersionText is the build's version: the release, "-snapshot-" and the UTC build stamp,
// for example "0.0.1-snapshot-20260813T101011".
std::string_view VersionText();

}  // namespace vestrion::base
