// JSON conversion on the global VM's handles.
#include "gameLibs/lorrow/modules/sqJsonLorrow.h"

#include "engine2/base/debugLog.h"
#include "gameLibs/lorrow/modules/sqJson.h"

#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

namespace
{
// Converts between jsoncpp trees and script values of the one global VM, in both directions. From
// JSON, object_of and array_of store scalars directly and hand nulls and nested containers to
// member_value, which calls back into them. To JSON, a fresh ToJson is made for each top-level
// call, and its item and container methods call each other while sharing a path of open containers
// that stops cycles and runaway depth. The text functions at the end wrap these conversions with
// json_parse_text and json_write_text.
LorrowObject member_value(const Json::Value &v);

LorrowObject object_of(const Json::Value &v)
{
  LorrowObject t = LorrowVM::CreateTable();
  // getMemberNames accepts only null or an object, so a scalar must leave here with the table
  // still empty.
  if (!v.isObject())
    return t;
  for (const std::string &name : v.getMemberNames())
  {
    const Json::Value &m = v[name];
    switch (m.type())
    {
      case Json::intValue: t.SetValue(name.c_str(), int64_t(m.asLargestInt())); break;
      case Json::uintValue: t.SetValue(name.c_str(), int64_t(m.asLargestUInt())); break;
      // Script floats are narrower than JSON reals: 16777217.0 is stored as 16777216.0.
      case Json::realValue: t.SetValue(name.c_str(), float(m.asDouble())); break;
      case Json::stringValue: t.SetValue(name.c_str(), m.asCString()); break;
      case Json::booleanValue: t.SetValue(name.c_str(), m.asBool()); break;
      default: t.SetValue(name.c_str(), member_value(m)); break;
    }
  }
  return t;
}

LorrowObject array_of(const Json::Value &v)
{
  // A null or scalar V has size 0, so the loop does not run and the array stays empty.
  LorrowObject a = LorrowVM::CreateArray(0);
  for (Json::ArrayIndex i = 0, n = v.size(); i < n; i++)
  {
    const Json::Value &e = v[i];
    switch (e.type())
    {
      case Json::intValue: a.ArrayAppend(int64_t(e.asLargestInt())); break;
      case Json::uintValue: a.ArrayAppend(int64_t(e.asLargestUInt())); break;
      case Json::realValue: a.ArrayAppend(float(e.asDouble())); break;
      case Json::stringValue: a.ArrayAppend(e.asCString()); break;
      case Json::booleanValue: a.ArrayAppend(e.asBool()); break;
      default: a.ArrayAppend(member_value(e)); break;
    }
  }
  return a;
}

// null, an array or an object inside a container
LorrowObject member_value(const Json::Value &v)
{
  if (v.isNull())
    return LorrowObject();
  return v.isArray() ? array_of(v) : object_of(v);
}

class ToJson
{
public:
  // Containers recurse through container(); types with no JSON form become a fixed text such as
  // "<closure>", so a member holding one is kept instead of dropped.
  Json::Value item(const LorrowObject &v)
  {
    switch (v.GetType())
    {
      case OT_NULL: return Json::Value();
      case OT_BOOL: return Json::Value(v.ToBool());
      case OT_INTEGER: return Json::Value(Json::Int64(v.ToInteger()));
      case OT_FLOAT: return Json::Value(double(v.ToFloat()));
      case OT_STRING: return Json::Value(v.ToString());
      case OT_TABLE:
      case OT_ARRAY:
      case OT_CLASS:
      case OT_INSTANCE: return container(v);
      case OT_CLOSURE: return "<closure>";
      case OT_NATIVECLOSURE: return "<nativeclosure>";
      case OT_GENERATOR: return "<generator>";
      case OT_THREAD: return "<thread>";
      case OT_FUNCPROTO: return "<funcproto>";
      case OT_WEAKREF: return "<weakref>";
      case OT_USERDATA: return "<userdata>";
      case OT_USERPOINTER: return "<userpointer>";
      default: return "<unsupported type>";
    }
  }

  Json::Value container(const LorrowObject &v)
  {
    SQObjectType t = v.GetType();
    // Matters for a null root only, because item answers null before it gets here.
    if (t == OT_NULL)
      return Json::Value();
    // The object's address is its identity on the path. Other types cannot nest, so they get no
    // identity and skip the cycle check.
    const void *self = (t == OT_TABLE || t == OT_ARRAY || t == OT_CLASS || t == OT_INSTANCE)
                         ? v.GetObjectHandle()._unVal.pRefCounted
                         : nullptr;
    // With 256 containers open, the next one inside becomes null. A table met again beside itself,
    // not inside itself, has left the path by then and is written in full both times.
    if (self && (int(path.size()) >= JSON_MAX_DEPTH || std::find(path.begin(), path.end(), self) != path.end()))
    {
      if (!reported)
        logerr("json: cyclic or too deep value written as null");
      reported = true;
      return Json::Value();
    }
    bool isArray = t == OT_ARRAY;
    Json::Value out(isArray ? Json::arrayValue : Json::objectValue);
    LorrowObject it = v; // iteration needs a mutable handle
    // Leaves before the push below, so pushes and pops on path stay paired.
    if (!it.BeginIteration())
      return out;
    if (self)
      path.push_back(self);
    LorrowObject key, value;
    while (it.Next(key, value))
    {
      Json::Value j = item(value);
      // Array order follows the iteration and indices are dropped. In an object a later key with
      // the same text replaces the earlier one, as with the integer 1 and the string "1".
      if (isArray)
        out.append(std::move(j));
      else
        out[keyText(key)] = std::move(j);
    }
    it.EndIteration();
    if (self)
      path.pop_back();
    return out;
  }

private:
  // Addresses of the containers being converted, outermost first; they are compared, never
  // dereferenced.
  std::vector<const void *> path;
  bool reported = false;

  // Non-string keys are named by their JSON text: 1 gives "1", true gives "true", a closure
  // "<closure>".
  std::string keyText(const LorrowObject &key)
  {
    if (key.GetType() == OT_STRING)
      return key.ToString();
    Json::Value k = item(key);
    if (k.isString())
      return k.asString();
    // Container keys share the empty name, so the last one iterated stays.
    if (k.isArray() || k.isObject())
      return std::string();
    return json_write_text(k, false);
  }
};
} // namespace

LorrowObject parse_json_to_script_object(const char *text)
{
  Json::Value root;
  std::string errors;
  if (!json_parse_text(text, strlen(text), root, errors))
  {
    logwarn("failed to parse json: %s\n%s", errors.c_str(), text);
    // Callers must expect both outcomes: bad text gives this table, while the valid text "null"
    // gives a null handle.
    return LorrowVM::CreateTable();
  }
  return json_value_to_lorrow_object(root);
}

LorrowObject json_value_to_lorrow_object(const Json::Value &value)
{
  if (value.isNull())
    return LorrowObject();
  return value.isArray() ? array_of(value) : object_of(value);
}

LorrowObject json_array_to_lorrow_array(const Json::Value &value) { return array_of(value); }

// Starts at container, not item, so the result is null, an array or an object even when a number
// or closure is passed.
Json::Value script_object_to_json_value(const LorrowObject &value) { return ToJson().container(value); }

Json::Value lorrow_item_to_json(const LorrowObject &value) { return ToJson().item(value); }

LorrowObject script_object_to_json_string(const LorrowObject &value, bool pretty)
{
  std::string text = json_write_text(script_object_to_json_value(value), pretty);
  SQVM *vm = LorrowVM::GetVMPtr();
  LorrowObject s;
  if (!vm)
    return s;
  sq_pushstring(vm, text.data(), SQInteger(text.size()));
  // The handle must take the string before the pop removes the stack's reference to it.
  s.AttachToStackObject(-1);
  sq_poptop(vm);
  return s;
}
