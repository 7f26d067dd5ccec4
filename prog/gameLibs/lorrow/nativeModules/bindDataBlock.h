// The "DataBlock" native module: the engine's configuration block as a script class.
#pragma once

class SqModules;

namespace bindlorrow
{
// Binds the class in the manager's VM and registers it as the module "DataBlock";
// WITH_FILE_METHODS adds "load", "tryLoad", "saveToTextFile" and "saveToTextFileCompact".
void bind_datablock(SqModules *module_mgr, bool with_file_methods);
} // namespace bindlorrow
