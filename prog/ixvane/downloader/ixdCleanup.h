#pragma once
// Obsolete-file cleanup after a download: files under the project folder that the package does
// not account for and the cleanup masks select are moved aside into ".obsolete", never deleted.
// Rule: nothing outside the project folder is walked or moved; a link is moved as itself.
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"

class IxdProject;

// One folder of the walk. keep: paths relative to the project folder that stay; visited: the
// folders and link targets walked so far (null starts a new set for this call and below it).
void cleanObsoleteFolder(IxdProject &project, const IxPath &folder, const IxStringSetNoCase &keep, IxStringSetNoCase *visited);
