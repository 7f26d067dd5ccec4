#pragma once
// Private to the downloader's floors: the launcher and tools use the face.
// The actions that need no BitTorrent engine: what they put in the projects' action table.
#include "ixvane/downloader/project/ixdProject.h"

// Fills the slots of the fast check, the layout compare and the two purify forms.
void ixdFillCheckActions(IxdActionFactories &table);

IxdProject::Action *newFastCheckAction(IxdProject *project);
IxdProject::Action *newCompareAction(IxdProject *project);
