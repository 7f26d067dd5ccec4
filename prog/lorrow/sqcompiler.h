// Entry of the script compiler: source text to a function prototype.
#pragma once

#include "lorrow/sqobject.h"

// Compiles the text the reader delivers into the prototype of a main function "__main__".
// bindings (may be null): a table whose names are visible as constants. On failure the VM's last error holds
// the message, and with raiseerror the shared compile-error handler has been called.
bool compileSourceToProto(SQVM *vm, SQLexReadFunc rg, SQUserPointer up, const tagSQObject *bindings, const SQChar *sourcename,
  SQObjectRef &out, bool raiseerror, bool lineinfo);
