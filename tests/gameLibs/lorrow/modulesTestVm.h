// Script VMs for the module tests: scripts from memory for a module manager, and a VM with a manager of
// its own as a host opens one.
#pragma once

#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "tests/testUtil/scriptPrintCapture.h"

#include <memory>
#include <string>

// Every file a module manager asks for holds TEXT, under the name it asked for.
struct OneTextFiles final : SqModules::IFileSystemOverride
{
  std::string text;
  void resolveFileName(const char *requested, DynString &resolved) override { resolved = requested; }
  bool readFile(const DynString &, const char *, DynTab<char> &out, DynString &) override
  {
    out.clear();
    out.append(int64_t(text.size() + 1), text.c_str());
    return true;
  }
};

// Prints captured, error handlers and the blob library in place. Closing drops the manager first, so
// the VM-closing hooks run before the VM goes.
struct ModulesTestVm
{
  SQVM *v = nullptr;
  std::unique_ptr<SqModules> mgr;

  ModulesTestVm()
  {
    v = sq_open(1024);
    sq_setprintfunc(v, script_print_capture::capture_out, script_print_capture::capture_err);
    sqstd_seterrorhandlers(v);
    sq_pushroottable(v);
    sqstd_registerbloblib(v);
    sq_poptop(v);
    mgr = std::make_unique<SqModules>(v, false);
  }
  ~ModulesTestVm() { close(); }
  ModulesTestVm(const ModulesTestVm &) = delete;
  ModulesTestVm &operator=(const ModulesTestVm &) = delete;

  // The bound native module MODULE as the root table's slot SLOT.
  void expose(const char *module, const char *slot)
  {
    sq_pushroottable(v);
    sq_pushstring(v, slot, -1);
    sq_pushobject(v, mgr->findNativeModule(module)->GetHandle());
    sq_newslot(v, -3, SQFalse);
    sq_poptop(v);
  }
  void close()
  {
    if (!v)
      return;
    mgr.reset();
    sq_collectgarbage(v);
    sq_close(v);
    v = nullptr;
  }
};
