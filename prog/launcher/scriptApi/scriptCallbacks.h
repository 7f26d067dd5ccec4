#pragma once
// The main-thread queue through which worker threads reach script callbacks.

class ScriptCbQueue
{
public:
  // Runs the oldest queued callback and deletes it; answers whether callbacks remain (false when empty).
  bool processOne();
};

ScriptCbQueue &scriptCbQueue();
