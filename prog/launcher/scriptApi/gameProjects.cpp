/*
 * Passes the natives' project calls to hooks kept in one function static; without its hook a
 * look-up is fatal, while the seeding switch does nothing.
 */
#include "launcher/scriptApi/gameProjects.h"

#include "engine2/base/fatalError.h"

GameProjectHooks &gameProjectHooks()
{
  static GameProjectHooks hooks;
  return hooks;
}

GameProject &getGameProject(const char *name, const char *folder)
{
  if (!gameProjectHooks().get)
    SK_FATAL("Game projects used before the shell installed them");
  return gameProjectHooks().get(name, folder);
}

void setSeedingOnAllProjects(bool on)
{
  if (gameProjectHooks().setSeedingOnAll)
    gameProjectHooks().setSeedingOnAll(on);
}
