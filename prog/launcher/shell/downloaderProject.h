#pragma once
// The launcher's bridge between one game project of the downloader and the scripts.

class DownloaderProject
{
public:
  // Replays one queued downloader notification per project on the calling thread; true when a project
  // had work. False without projects.
  static bool pollAll();
  // Shuts every project down (script shutdown).
  static void shutdownAll();
};
