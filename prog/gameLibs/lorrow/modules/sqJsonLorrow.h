// JSON conversion of the classic host wrapper's values (the one global VM), with the
// same mapping as sqJson.h. Errors of the handle operations (LorrowError) pass to the caller.
#pragma once

#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <json/json.h>

// Bad text logs "failed to parse json: ..." as a warning and gives a new empty table.
LorrowObject parse_json_to_script_object(const char *text);
// null gives null, an array an array, anything else a table of its members.
LorrowObject json_value_to_lorrow_object(const Json::Value &value);
LorrowObject json_array_to_lorrow_array(const Json::Value &value);
// A container: null stays null, an array gives an array, anything else an object.
Json::Value script_object_to_json_value(const LorrowObject &value);
Json::Value lorrow_item_to_json(const LorrowObject &value);
// A string handle of the JSON text of script_object_to_json_value.
LorrowObject script_object_to_json_string(const LorrowObject &value, bool pretty);
