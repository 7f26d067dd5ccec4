// The project's action thread: at most one pending and one running action (checked where one is
// queued and where the next is taken). The lock is never held while an action prepares or runs, so
// the host can always queue, cancel or pause.
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "ixvane/downloader/project/ixdProject.h"
#include <cstdint>

IxdProject::ActionManager::ActionManager(IxdProject *project, const std::string &projectName) :
  IxBetterThread(IxStr::format("%s action manager", projectName.c_str())), project(project)
{}

IxdProject::ActionManager::~ActionManager()
{
  stopAndJoin();
  IxdProjectLockHold l(lock);
  delete pending;
  pending = nullptr;
  delete running;
  running = nullptr;
}

void IxdProject::ActionManager::cancelPending()
{
  if (!pending)
    return;
  IxLog::printf("Pending action \"%s\" cancelled before run", pending->name.c_str());
  delete pending;
  pending = nullptr;
}

void IxdProject::ActionManager::setPending(Action *action)
{
  SK_ASSERT(action != nullptr);
  IxdProjectLockHold l(lock);
  SK_ASSERT(action != running);
  cancelPending();
  pending = action;
  action->number = ++lastNumber;
  if (running)
    running->stopEvent.set();
  wakeEvent.set();
}

void IxdProject::ActionManager::cancel()
{
  IxdProjectLockHold l(lock);
  cancelPending();
  if (running)
    running->stopEvent.set();
}

void IxdProject::ActionManager::pause()
{
  IxdProjectLockHold l(lock);
  if (running)
    running->pause();
}

void IxdProject::ActionManager::resume()
{
  IxdProjectLockHold l(lock);
  if (running)
    running->resume();
}

bool IxdProject::ActionManager::isPaused()
{
  IxdProjectLockHold l(lock);
  return running && running->isPaused();
}

void IxdProject::ActionManager::setPackPriority(const std::string &pack, int32_t priority)
{
  IxdProjectLockHold l(lock);
  if (running)
    running->setPackPriority(pack, priority);
}

void IxdProject::ActionManager::addForcedPeers(const IxdPeerEndpointSet &peers)
{
  IxdProjectLockHold l(lock);
  if (running)
    running->addForcedPeers(peers);
}

uint32_t IxdProject::ActionManager::lastQueued()
{
  IxdProjectLockHold l(lock);
  return lastNumber;
}

bool IxdProject::ActionManager::isIdle()
{
  IxdProjectLockHold l(lock);
  return !running && !pending;
}

IxdRtti *IxdProject::ActionManager::castRunning(int kind)
{
  IxdProjectLockHold l(lock);
  return running ? running->castTo(kind) : nullptr;
}

void IxdProject::ActionManager::takeNext()
{
  IxdProjectLockHold l(lock);
  if (!pending)
    return;
  IxLog::printf("Going to action \"%s\"", pending->name.c_str());
  // The action before was deleted before the next is taken: one runs at a time.
  SK_ASSERT(!running);
  running = pending;
  pending = nullptr;
}

void IxdProject::ActionManager::run()
{
  IxEvent *events[2] = {&stopEvent, &wakeEvent};
  IxEvent::waitAny(events, 2, IxEvent::WAIT_FOREVER_S);
  // No action runs before the start-up cleaning of ".obsolete" is over: an unpack parks the old
  // file there and must still find it when the new one cannot be placed.
  if (!stopEvent.isSet() && !project->obsoleteCleaner->isDone())
  {
    IxLog::printf("Actions wait until %s/.obsolete is cleared", project->folder.c_str());
    IxEvent *cleared[2] = {&stopEvent, &project->obsoleteCleaner->doneEvent};
    IxEvent::waitAny(cleared, 2, IxEvent::WAIT_FOREVER_S);
  }
  while (!stopEvent.isSet())
  {
    wakeEvent.reset();
    takeNext();
    Action *action;
    {
      IxdProjectLockHold l(lock);
      action = running;
    }
    if (action)
    {
      std::string actionName = action->name;
      // Everything sent from here until the action is deleted is the action's own word.
      project->sendingAction = action->number;
      // Each action reports its own error, also the same code as the one before it.
      project->resetError();
      // Held for the whole run: another process must not change the folder meanwhile.
      IxdFolderLock folderLock;
      bool locked = project->lockFolder(folderLock, actionName);
      if (locked)
      {
        IxdProjectLockHold l(lock);
        action->folderLock = &folderLock;
      }
      // The host must be able to queue, cancel or pause while the action prepares or runs.
      SK_ASSERT(!IxdProjectLockHold::anyHeld());
      if (!locked)
        IxLog::printf("Delete refused action \"%s\"", actionName.c_str());
      else if (action->init())
      {
        action->run();
        IxLog::printf("Delete complete action \"%s\"", actionName.c_str());
      }
      else
      {
        // Every way of failing here leaves a text naming the file; this one covers any other.
        if (project->lastErrorTextCopy().empty())
          project->setLastErrorText(project->ixpPath.str() + " cannot be used for \"" + actionName + "\"");
        action->writesDone();
        project->setError(IXV2_ERROR_IXP);
        IxLog::printf("Delete uninited action \"%s\"", actionName.c_str());
      }
      {
        IxdProjectLockHold l(lock);
        delete running;
        running = nullptr;
      }
      project->sendingAction = 0;
    }
    IxEvent::waitAny(events, 2, IxEvent::WAIT_FOREVER_S);
  }
}
