// Per-VM script bindings: value holders, bound native classes, generated thunks.
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbindClass.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbindClassType.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbindObject.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbindThunks.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbindVar.h"
