#pragma once
// Test seam of the downloader's transfer floor: the engine's seam and what tests may reach of a download's
// engine objects.
#include "ixvane/downloader/engine/ixdLtSeam.h"
#include "ixvane/downloader/transfer/ixdDownload.h"

// The layout of D's files as the engine is given them, remapped under the project folder; set by D's init()
// (ixdLtDownload.cpp).
const lt::file_storage &ixdLtLayout(const IxdProject::Download &d);
