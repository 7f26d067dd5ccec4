::onceRuns <- (getroottable().rawin("onceRuns") ? ::onceRuns : 0) + 1
