// Placeholder registration lists until the base library provides the real ones (weak: the real ones win;
// remove this file then).
#include "lorrow/sqstate.h"

// Supplies placeholder lists that each hold one entry with every field null or zero, so that code
// naming these lists links without a real definition.
static const SQRegFunction s_none = {nullptr, nullptr, 0, nullptr};
// A const array at namespace scope would have internal linkage without extern, and a weak symbol
// must be visible to the linker for another definition to replace it. The same holds for each list
// below.
__attribute__((weak)) extern const SQRegFunction sq_table_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_array_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_string_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_number_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_closure_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_generator_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_thread_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_class_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_instance_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_weakref_delegate_funcs[] = {s_none};
__attribute__((weak)) extern const SQRegFunction sq_userdata_delegate_funcs[] = {s_none};

