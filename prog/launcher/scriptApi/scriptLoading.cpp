// Natives that include scripts and read JSON from the mounted files, and post script tables as JSON.
// A run-time error of an included script is the VM's to report: the inclusion still counts as done.
#include "launcher/scriptApi/scriptLoading.h"

#include "engine2/base/debugLog.h"
#include "gameLibs/lorrow/modules/sqJsonLorrow.h"
#include "ixvane/base/ixParser.h"
#include "launcher/base/fileManager.h"
#include "launcher/base/launcherContext.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <cstdio>
#include <vector>

// The mounted file NAME as a zero-terminated text; false when it is not mounted.
static bool mountedText(const char *name, std::vector<char> &text)
{
  // A launcher without a file manager is treated like an unmounted file, so callers have a single
  // failure to handle.
  MemGeneralLoadCB *f = launcher().process.fileManager ? launcher().process.fileManager->getFile(name) : nullptr;
  if (!f)
    return false;
  const char *data = (const char *)f->getData();
  text.assign(data, data + f->dataSize());
  // The zero is for the JSON parser, which gets a bare pointer and no length. compileMounted takes
  // it off again: a 10-byte script fills 11 chars here and is compiled as 10.
  text.push_back(0);
  return true;
}

static bool compileMounted(const char *name, LorrowObject &closure)
{
  debug("Trying to include script: %s", name);
  std::vector<char> text;
  if (!mountedText(name, text))
  {
    debug("couldn't include script %s", name);
    return false;
  }
  // The subtraction cannot go below zero, because mountedText adds the terminator even to an empty
  // file.
  return LorrowVM::CompileBuffer(text.data(), SQInteger(text.size() - 1), closure, name);
}

// Needs no open VM: the call stack is left out when there is none, and a null error text is logged
// as empty.
static void logLorrowError(const LorrowError &e)
{
  debug("Lorrow error %s", e.errorText ? e.errorText : "");
  if (SQVM *v = LorrowVM::GetVMPtr())
    sqstd_printcallstack(v);
}

bool includeScript(const char *name)
{
  try
  {
    LorrowObject closure;
    if (!compileMounted(name, closure))
      return false;
    LorrowObject result;
    // A run-time error is the VM's to report; the script was included.
    LorrowVM::RunScript(closure, result, &LorrowVM::GetRootTable());
    return true;
  }
  catch (const LorrowError &e)
  {
    logLorrowError(e);
    return false;
  }
}

LorrowObject compileScript(const char *name)
{
  try
  {
    LorrowObject closure;
    if (!compileMounted(name, closure))
      return LorrowObject();
    return closure;
  }
  catch (const LorrowError &e)
  {
    logLorrowError(e);
    return LorrowObject();
  }
}

// Failures also yield a table, so callers can index the result unchecked but cannot tell a failure
// from an empty JSON object. A LorrowError is at least logged.
LorrowObject includeJson(const char *name)
{
  try
  {
    std::vector<char> text;
    if (!mountedText(name, text))
      return LorrowVM::CreateTable();
    return parse_json_to_script_object(text.data());
  }
  catch (const LorrowError &e)
  {
    logLorrowError(e);
    return LorrowVM::CreateTable();
  }
}

// The text of a key or a plain value; false for values JSON posts do not carry.
static bool entryText(const LorrowObject &v, std::string &out)
{
  char buf[64];
  switch (v.GetType())
  {
    case OT_STRING: out = v.ToString(); return true;
    case OT_INTEGER: snprintf(buf, sizeof(buf), "%lld", (long long)v.ToInteger()); break;
    // "%g" keeps six significant digits: 0.5 becomes "0.5", but 1234567.0 becomes "1.23457e+06".
    case OT_FLOAT: snprintf(buf, sizeof(buf), "%g", double(v.ToFloat())); break;
    case OT_BOOL: snprintf(buf, sizeof(buf), "%s", v.ToBool() ? "true" : "false"); break;
    default: return false;
  }
  out = buf;
  return true;
}

bool writeJsonTable(const LorrowObject &value, std::string &out)
{
  SQObjectType t = value.GetType();
  if (t != OT_ARRAY && t != OT_TABLE && t != OT_CLASS)
  {
    debug("Couldn't iterate JSON object");
    return false;
  }
  IxJsoner json;
  LorrowObject self(value), key, val;
  if (self.BeginIteration())
  {
    while (self.Next(key, val))
    {
      std::string k, v;
      if (key.GetType() != OT_STRING && key.GetType() != OT_INTEGER)
      {
        // entryText serves only the message here: a float key 1.5 is named "1.5", a key without a
        // text form "?".
        debug("Skipped JSON value of key %s", entryText(key, k) ? k.c_str() : "?");
        continue;
      }
      entryText(key, k);
      if (!entryText(val, v))
      {
        debug("Skipped JSON value of key %s", k.c_str());
        continue;
      }
      // Integer key 1 and string key "1" have the same text and so address the same entry.
      json.root[k].setString(v);
    }
    self.EndIteration();
  }
  // The root becomes a dict only when an entry is stored, so this also covers a table whose
  // entries were all skipped.
  if (!json.root.isDict())
  {
    out += "{}";
    return true;
  }
  json.toString(out);
  return true;
}

// A table is appended to BODY while a text or array replaces it, so pass BODY in empty. After
// false it may hold the start of an array.
bool jsonPostBody(const LorrowObject &data, std::string &body)
{
  switch (data.GetType())
  {
    case OT_STRING: body = data.ToString(); return true;
    case OT_ARRAY:
    {
      body = "[";
      for (SQInteger i = 0; i < data.Len(); i++)
      {
        // Each element adds at least "{}", so a body longer than "[" means one came before: two
        // empty tables give "[{},{}]".
        if (body.size() > 1)
          body += ',';
        // An element that is itself an array is accepted and written as an object keyed by index.
        if (!writeJsonTable(data.GetValue(i), body))
          return false;
      }
      body += "]";
      return true;
    }
    case OT_TABLE: return writeJsonTable(data, body);
    default: debug("Unsupported JSON object type %d", int(data.GetType())); return false;
  }
}
