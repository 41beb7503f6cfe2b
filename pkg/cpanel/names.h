// Archive path forms shared by detection and conversion.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/cpanel/cpanel.h"

namespace vestrion::cpanel {

// TrimLeadingDotsAndSlashes drops every leading "." and "/" ("./x", "/x", "../x" all give x).
std::string_view TrimLeadingDotsAndSlashes(std::string_view name);
// RecognisePrefix tries the cpmove form, then the WHM form.
std::optional<WHMPrefix> RecognisePrefix(std::string_view name);
// HasDotDotElement reports a ".." path element anywhere in name.
bool HasDotDotElement(std::string_view name);

}  // namespace vestrion::cpanel
