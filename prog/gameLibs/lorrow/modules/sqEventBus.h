// The event bus: named events with a payload, inside one VM and between the VMs of
// the process. Each VM that binds "eventbus" sends under its own source name; every
// receiving VM gets its own copy of the payload. Main thread only.
#pragma once

#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"

#include <json/json.h>

class SqModules;

namespace sqeventbus
{
// Registers "eventbus" in the module manager's VM; SOURCE_NAME is copied. Once per VM.
// The VM's subscriptions are dropped when the module manager closes the VM.
void bind(SqModules *module_mgr, const char *source_name);

// Delivers from PAYLOAD's own VM as "send" does; nothing for a null source or payload.
// A failed delivery stays as that VM's last error.
void post_event_object(const char *event_name, const Lorbind::Object &payload, const char *source_name);
// Every VM's accepting subscribers get the JSON payload converted into their VM;
// call failures are ignored; a VM without one logs a warning.
void send_event(const char *event_name, const Json::Value &payload, const char *source_name);

// The VM of the first registry entry, null when no VM has subscribed to anything.
SQVM *first_vm();
// Erases the VM's entry with its subscriptions / destroys them and keeps the entry.
void remove_vm(SQVM *vm);
void clear_vm(SQVM *vm);
} // namespace sqeventbus
