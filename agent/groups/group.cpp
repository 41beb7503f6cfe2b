#include "agent/groups/group.h"

namespace vestrion::agent {

// Defined here, so that the class's virtual table lives in one object file.
HandlerGroup::~HandlerGroup() = default;

void HandlerGroup::Start(const base::Context& /*ctx*/) {}

}  // namespace vestrion::agent
