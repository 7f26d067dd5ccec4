// Module system of one script VM: native modules registered by the host,
// script modules loaded from files once each, and the compile-time bindings
// (require, persist, imports) every script module sees. Main thread only.
#pragma once

#include "engine2/coreUtil/dynString.h"
#include "engine2/coreUtil/dynTab.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbindObject.h"
#include "gameLibs/lorrow/sqModules/importParser.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

class SqModules
{
public:
  // Answers whether NAME may be loaded; none is set in this system.
  typedef bool (*ModuleFilter)(SqModules *mgr, const char *name);

  // How a host supplies script files. Without an override the manager resolves
  // names against the running script's folder and reads through the file layer.
  class IFileSystemOverride
  {
  public:
    // Decides the module's identity on its own; an empty name when there is none.
    virtual void resolveFileName(const char *requested_name, DynString &resolved_name) = 0;
    // On success TEXT holds the whole file and a terminating zero.
    virtual bool readFile(const DynString &resolved_name, const char *requested_name, DynTab<char> &text, DynString &error) = 0;

  protected:
    ~IFileSystemOverride() = default;
  };

  struct Module
  {
    DynString fileName;
    Lorbind::Object exports;
    Lorbind::Object stateStorage;
    Lorbind::Array refHolder;
    Lorbind::Object thisObj;
    bool rootThis = false;
    DynString moduleName;
  };

  SqModules(SQVM *vm, bool script_name_rule);
  ~SqModules();
  SqModules(const SqModules &) = delete;
  SqModules &operator=(const SqModules &) = delete;

  SQVM *getVM() const { return vm; }
  void setModuleFilter(ModuleFilter filter) { moduleFilter = filter; }
  void setFileSystemOverride(IFileSystemOverride *fs) { fsOverride = fs; }
  IFileSystemOverride *getFileSystemOverride() const { return fsOverride; }

  // NAME must stay valid as long as the manager lives (it is not copied).
  // False for "", a name ending in ".nut" and a name already registered.
  bool addNativeModule(const char *name, int name_len, const Lorbind::Object &value);
  bool addNativeModule(const char *name, const Lorbind::Object &value);
  // The registered value, or null when there is none.
  const Lorbind::Object *findNativeModule(const char *name) const;
  // Names of all native modules, sorted.
  std::vector<std::string_view> getNativeModuleNames() const;

  bool requireModule(const char *requested_name, bool must_exist, bool root_this, const char *module_name,
    Lorbind::Object &exports, DynString &error);
  bool reloadModule(const char *requested_name, bool must_exist, const char *module_name, Lorbind::Object &exports,
    DynString &error);
  bool reloadAllModules(DynString &error);

  void registerStdLibModule(const char *name, SQRESULT (*register_fn)(SQVM *));
  void registerMathLib();
  void registerStringLib();
  void registerSystemLib();
  void registerDateTimeLib();
  void registerIoStreamLib();
  void registerIoLib();

  void resolveFileName(const char *requested_name, DynString &file_name);
  bool readFile(const DynString &file_name, const char *requested_name, DynTab<char> &text, DynString &error);

  // Import step of a module load: applies DIRECTIVES to BINDINGS.
  bool processImports(const char *importing_file, Lorbind::Table &bindings, const std::vector<ImportDirective> &directives,
    DynString &error);
  static bool addImportedBinding(Lorbind::Table &bindings, const Lorbind::Object &name, const Lorbind::Object &value,
    DynString &error);
  bool importAllFields(Lorbind::Table &bindings, const Lorbind::Object &exports, DynString &error);

  const std::vector<Module> &getModules() const { return modules; }
  const std::vector<std::string> &getRunningScripts() const { return runningScripts; }

private:
  ModuleFilter moduleFilter = nullptr;
  bool scriptNameRule;
  std::vector<Module> modules;
  std::vector<Module> prevModules;
  std::map<std::string_view, Lorbind::Object> nativeModules;
  IFileSystemOverride *fsOverride = nullptr;
  std::vector<std::string> runningScripts;
  SQVM *vm;

  bool checkCircularRequire(const char *requested_name, const DynString &file_name, DynString &error);
  bool compileScript(const DynTab<char> &text, const char *requested_name, const DynString &file_name,
    const Lorbind::Table &bindings, Lorbind::Object &closure, DynString &error);
  void pushNativeModuleNames();

  static SQInteger sqRequire(SQVM *v);
  static SQInteger sqRequireOptional(SQVM *v);
  static SQInteger requireImpl(SQVM *v, bool must_exist);
  static SQInteger sqPersist(SQVM *v);
  static SQInteger sqKeepRef(SQVM *v);
  static SQInteger sqGetNativeModuleNames(SQVM *v);
};
