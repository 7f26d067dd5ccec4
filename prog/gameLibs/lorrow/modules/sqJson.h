// JSON text and script values: the "json" native module and the conversions that
// other modules (HTTP bodies, Base64 of values) and host code use. Text is read by
// jsoncpp; it is written by our own writer in jsoncpp's layout (reals as "%#.16g"
// cut back to one trailing zero, members in byte order, 3-space indent, margin 74),
// the compact form without a final line end.
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"

#include <json/json.h>

#include <functional>
#include <string>

class SqModules;

// Decides whether an object member is taken over, in both directions and at every
// depth (array elements are not filtered). Every caller here passes none.
using JsonMemberFilter = std::function<bool(const char *name, const Json::Value &value)>;

// Containers nested deeper than this, and a container inside itself, are written as null;
// a text nested deeper fails to parse. Each level costs native stack and script stack
// slots, and texts come from the network.
inline constexpr int JSON_MAX_DEPTH = 256;

namespace bindlorrow
{
void bind_json(SqModules *module_mgr);
} // namespace bindlorrow

// ---- JSON to script values (any VM) ----
// null gives null, an array an array; anything else a table of its members (so a
// root number, string or bool gives an empty table).
Lorbind::Object json_to_script_value(SQVM *vm, const Json::Value &value, const JsonMemberFilter &filter = nullptr);
Lorbind::Object json_array_to_script_array(SQVM *vm, const Json::Value &value, const JsonMemberFilter &filter = nullptr);
// Sets TABLE[name] to the converted value unless the filter drops it.
void json_member_to_slot(Lorbind::Object &table, const char *name, const Json::Value &value,
  const JsonMemberFilter &filter = nullptr);
// LEN < 0: up to the terminating zero. Bad text logs "Failed to parse json: ..." and gives null.
Lorbind::Object json_text_to_script_object(SQVM *vm, const char *text, int len, const JsonMemberFilter &filter = nullptr);

// ---- script values to JSON ----
// A container: null stays null, an array gives an array, anything else an object of
// what the VM's iteration yields (a string its bytes, a number or bool nothing).
Json::Value script_value_to_json(const Lorbind::Object &value, const JsonMemberFilter &filter = nullptr);
// One value by the type mapping, recursing through containers.
Json::Value script_item_to_json(const Lorbind::Object &value, const JsonMemberFilter &filter = nullptr);
// The value at stack index IDX of VM as a JSON root: a container as script_value_to_json,
// a number, string or bool as its own JSON value. This is what "to_string", request
// bodies and encoded values write.
Json::Value script_root_to_json(SQVM *vm, SQInteger idx, const JsonMemberFilter &filter = nullptr);
// A script string of the root's JSON text.
Lorbind::Object script_object_to_json_text(const Lorbind::Object &value, bool pretty, const JsonMemberFilter &filter = nullptr);

// ---- text ----
// Compact (no whitespace, no final line end) or indented (ending with a line end).
std::string json_write_text(const Json::Value &value, bool pretty);
// A real as jsoncpp writes it: "%#.16g" with trailing zeros cut back to one.
std::string json_real_text(double value);
// Parses with jsoncpp's default features (comments allowed, any root). On failure
// ERRORS holds jsoncpp's formatted messages ("* Line %d, Column %d\n  ...") or, for
// nesting past JSON_MAX_DEPTH, "* Nesting deeper than 256 levels\n".
bool json_parse_text(const char *text, size_t len, Json::Value &root, std::string &errors);
