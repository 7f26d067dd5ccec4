// The native module "tarsel.math": the engine's small value types as script classes
// with their operators, and ten rotation and range functions.
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"

namespace bindlorrow
{
// Binds the eleven classes in VM and answers the module table (functions, then classes).
Lorbind::Table create_tarsel_math_table(SQVM *vm);
} // namespace bindlorrow
