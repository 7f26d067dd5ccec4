// The classic DataBlock class of the global VM, datablock_set_root and the four parser switches.
#pragma once

namespace bindlorrow
{
void bind_classic_datablock();
} // namespace bindlorrow
