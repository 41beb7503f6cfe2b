// What the records of pkg/rpc/README.md's example method find in their group's header.
#pragma once

#include <cstdint>

#include "pkg/base/json.h"
