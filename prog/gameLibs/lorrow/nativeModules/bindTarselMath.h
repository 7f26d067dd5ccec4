// The "tarsel.math" native module.
#pragma once

class SqModules;

namespace bindlorrow
{
// Binds the math classes in the manager's VM and registers their table as "tarsel.math".
void bind_tarsel_math(SqModules *module_mgr);
} // namespace bindlorrow
