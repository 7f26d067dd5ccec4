// Readable listing of compiled script functions, for the runner's --disasm switch and for debugging.
#pragma once

#include "lorrow/lorrow.h"

#include <stdio.h>

// Lists the script closure at stack position IDX and every function nested in it: a header per function
// (name, source, parameters, stack size), then one line per instruction with its index, source line,
// operation name and operands P, W, Q, R. False when the value is not a script closure.
bool sqDisassembleClosure(SQVM *v, SQInteger idx, FILE *out);

// Name of an operation code ("?" outside the instruction set).
const char *sqOpcodeName(unsigned op);
