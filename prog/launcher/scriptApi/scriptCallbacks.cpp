#include "launcher/scriptApi/scriptCallbacks.h"

bool ScriptCbQueue::processOne() { return false; }

ScriptCbQueue &scriptCbQueue()
{
  static ScriptCbQueue q;
  return q;
}
