#pragma once
// The game's application bundle inside the launcher bundle and its game folder (natives).

// Sets the game bundle path, folder and name of launcher().values; nothing for an empty bundle path or name.
void setMacGameFolder(const char *bundle_path, const char *folder, const char *bundle_name);
// The absolute game folder; before any setMacGameFolder the bundle's "Contents/Resources".
const char *getGameDir();
