// The engine table "tarsel" and the root-table file functions of the global VM.
#pragma once

namespace bindlorrow
{
// Adds runScript, includeOnce, debug, logerr, fatal, assert, assertf, debug_dump_stack and
// getCurTime to the root table's "tarsel" (made when missing), and dd_file_exist,
// find_files, find_files_ex, load_template_text and tracevar to the root table.
void bind_tarsel_api();
} // namespace bindlorrow
