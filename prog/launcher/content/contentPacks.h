#pragma once
// Natives on one game project's content packs, its package file and the seeding switch (main thread).
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <cstdint>

bool ixpExist(const char *folder, const char *project);
void setSeedingOn(bool on);
void enableContentPack(const char *folder, const char *project, const char *pack);
// Enables the packs requested in "content" of the game folder inside the bundle.
void enableContentPacks(const char *folder, const char *project);
void setPackPriority(const char *folder, const char *project, const char *pack, int priority);
int64_t getPackFilesSize(const char *folder, const char *project, const char *pack);
// Each non-empty text of the array once.
int64_t getPacksFilesSize(const char *folder, const char *project, const LorrowObject &packs);
