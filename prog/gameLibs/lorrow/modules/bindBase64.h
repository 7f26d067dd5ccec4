// The "base64" and "hash" native modules: Base64 of texts, DataBlocks and blobs; MD5 and SHA-1 as hex.
#pragma once

class SqModules;

namespace bindlorrow
{
void bind_base64(SqModules *module_mgr);
void bind_hash(SqModules *module_mgr);
} // namespace bindlorrow
