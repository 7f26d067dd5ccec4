#pragma once
// Included by the tests whose projects start their own actions: the program fills the action table as the
// launcher's start-up does.
#include "ixvane/downloader/ixdDownloader.h"

inline const bool ixdActionsInstalled = (ixdInstallActions(), true);
