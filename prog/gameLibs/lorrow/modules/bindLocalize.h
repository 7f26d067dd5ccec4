// The "tarsel.localize" native module over the engine's localisation tables, and the
// root-table placement of its functions (loc in the root, five in the table "tarsel").
#pragma once

struct SQVM;
class SqModules;

namespace bindlorrow
{
void bind_tarsel_localize(SqModules *module_mgr);
void register_loc_functions_in_root(SQVM *vm);
} // namespace bindlorrow
