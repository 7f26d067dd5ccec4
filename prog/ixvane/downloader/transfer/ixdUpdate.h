#pragma once
// Private to the downloader's floors: the launcher and tools use the face.
// Update: brings an installed project to a new package without hashing every file again: deletes
// the files the new package dropped, fixes times only the package changed, copies identical
// files from other installations, and hands the download resume data in which every untouched
// file counts as present. Seed: an update that trusts the installed files and goes straight to
// seeding once every selected file is there with its package size.
#include "ixvane/downloader/transfer/ixdDownload.h"

class IxdProject::Update : public IxdProject::Download
{
public:
  Update(IxdProject *project, IxdStorage &sharedStorage, const std::string &name = "Files update");
  ~Update() override;

  void run() override;
  bool takeResumeInfo(std::vector<char> &out) override;
  IxdEngineState initialTorrentState() override { return IxdEngineState::DOWNLOADING; }

  // Deletes the files of the previous package, and the paths ALSO_WRITTEN (those an unfinished
  // update to a package replaced since may have written), that the package does not list.
  void deleteRemovedFiles(const std::vector<std::string> &alsoWritten = {});
  // changed: the changed-files selection (Action::testBit form); false when no resume data was built.
  bool findFilesToUpdate(const std::vector<uint32_t> &changed, uint64_t changedCount, const IxdIxpData &previous);
  bool makeUpdateResumeInfo(const std::vector<uint32_t> &filesToUpdate, uint64_t count);

  std::vector<char> resumeBuffer;
};

class IxdProject::Seed : public IxdProject::Update
{
public:
  Seed(IxdProject *project, IxdStorage &sharedStorage);

  void run() override;
};
