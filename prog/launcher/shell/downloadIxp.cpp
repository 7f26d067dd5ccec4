#include "launcher/shell/downloaderProject.h"

#include "launcher/scriptApi/scriptCallbacks.h"

// The package refresh thread is not part of this build: the action is set up and nothing is fetched.
void DownloaderProject::updateIxp(const IxPath &, const char *, const char *, const LorrowObject &progress,
  const LorrowObject &done, const LorrowObject &error, const LorrowObject &state)
{
  beginAction(true);
  assignScriptClosure(&progressCb, progress);
  assignScriptClosure(&doneCb, done);
  assignScriptClosure(&errorCb, error);
  assignScriptClosure(&stateCb, state);
  actionKind = ACTION_UPDATE_IXP;
}
