#include "agent/groups/group.h"

namespace vestrion::agent {

// Defined here, so that the classes' virtual tables live in one object file.
HandlerGroup::~HandlerGroup() = default;
AccountData::~AccountData() = default;

void HandlerGroup::Start(const base::Context& /*ctx*/) {}

}  // namespace vestrion::agent
