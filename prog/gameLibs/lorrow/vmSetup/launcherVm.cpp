// The one ordered set-up of the launcher's script VM.
#include "gameLibs/lorrow/vmSetup/launcherVm.h"

#include "gameLibs/lorrow/bindLorrow/sqBindDataBlock.h"
#include "gameLibs/lorrow/bindLorrow/sqBindMath.h"
#include "gameLibs/lorrow/bindLorrow/sqTarselApi.h"
#include "gameLibs/lorrow/frp/frp.h"
#include "gameLibs/lorrow/http/httpRequests.h"
#include "gameLibs/lorrow/http/sqHttpClient.h"
#include "gameLibs/lorrow/modules/bindBase64.h"
#include "gameLibs/lorrow/modules/bindFs.h"
#include "gameLibs/lorrow/modules/bindIxpFile.h"
#include "gameLibs/lorrow/modules/bindLocalize.h"
#include "gameLibs/lorrow/modules/bindRandom.h"
#include "gameLibs/lorrow/modules/bindRegExp.h"
#include "gameLibs/lorrow/modules/bindSystem.h"
#include "gameLibs/lorrow/modules/bindTime.h"
#include "gameLibs/lorrow/modules/bindUtf8.h"
#include "gameLibs/lorrow/modules/bindWorkcycle.h"
#include "gameLibs/lorrow/modules/sqEventBus.h"
#include "gameLibs/lorrow/modules/sqJson.h"
#include "gameLibs/lorrow/nativeModules/bindDataBlock.h"
#include "gameLibs/lorrow/nativeModules/bindTarselMath.h"
#include "gameLibs/lorrow/nativeModules/lorbindTarselDebug.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"

namespace bindlorrow
{
// Fills the root table in two ways: the sqstd libraries go through the VM stack, while the classic
// bindings take no VM argument. That is why vm has to be the global VM.
void open_launcher_vm_root(SQVM *vm)
{
  // The sqstd register calls add their functions to the table on top of the stack, so the root
  // table must stay there until the last of them.
  sq_pushroottable(vm);
  sqstd_registeriolib(vm);
  sqstd_registerbloblib(vm);
  sqstd_registersystemlib(vm);
  sqstd_registertimelib(vm);
  sq_poptop(vm);

  bind_classic_math();
  bind_classic_datablock();
  bind_tarsel_api();
  register_loc_functions_in_root(vm);
}

// Registers the libraries and modules on m. Options left null skip their set-up call, and the
// module is bound all the same.
void bind_launcher_modules(SqModules &m, const LauncherVmOptions &opt)
{
  m.registerMathLib();
  m.registerStringLib();
  m.registerSystemLib();
  m.registerIoStreamLib();
  m.registerIoLib();
  m.registerDateTimeLib();

  bind_tarsel_debug(&m, false);
  bind_tarsel_time(&m);
  bind_tarsel_math(&m);
  bind_tarsel_iso8601(&m);
  // The clock is handed over before its module is bound, as is the shell folder further down.
  if (opt.workcycleClock)
    workcycle_set_clock(opt.workcycleClock);
  bind_tarsel_workcycle(&m, true);
  bind_tarsel_fs(&m);
  bind_tarsel_localize(&m);
  bind_tarsel_random(&m);
  bind_hash(&m);
  bind_regexp(&m);
  bind_utf8(&m);
  bind_datablock(&m, true);
  bind_tarsel_system(&m);
  if (opt.shellBundleRoot)
    set_shell_bundle_root(opt.shellBundleRoot);
  bind_tarsel_shell(&m);
  bind_json(&m);
  bind_ixpfile_parse(&m);
  bind_base64(&m);
  if (opt.httpClient)
    httprequests::init_async_client(*opt.httpClient);
  bind_tarsel_http(&m);
  // The list belongs to one VM, hence getVM. A list that is set but empty is still passed on; only
  // a null pointer leaves the setting alone.
  if (opt.httpAllowedHosts)
    set_http_allowed_hosts(m.getVM(), *opt.httpAllowedHosts);
  sqeventbus::bind(&m, "ui");
  sqfrp::bind_frp(&m);
}
} // namespace bindlorrow
