// Registration of "tarsel.math"; the classes stay bound in the VM.
#include "gameLibs/lorrow/nativeModules/bindTarselMath.h"

#include "gameLibs/lorrow/bindLorrowEx/tarselMath.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"

namespace bindlorrow
{
void bind_tarsel_math(SqModules *module_mgr)
{
  Lorbind::Table mod = create_tarsel_math_table(module_mgr->getVM());
  module_mgr->addNativeModule("tarsel.math", mod);
}
} // namespace bindlorrow
