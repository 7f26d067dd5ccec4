// Actions that this build does not hold yet: each factory answers null and the project's
// launcher logs that the action is not available. The file that builds an action removes its
// factory from here.
#include "ixvane/downloader/project/ixdProject.h"
