// The "tarsel.fs" native module: existence tests, folders, listings and whole-file reads
// through the engine's file layer (named mounts, base paths, mounted vromfs images).
#pragma once

class SqModules;

namespace bindlorrow
{
void bind_tarsel_fs(SqModules *module_mgr);
// "tarsel.fs.vrom": scan_vrom_folder over mounted images only.
void bind_tarsel_fs_vrom(SqModules *module_mgr);
} // namespace bindlorrow
