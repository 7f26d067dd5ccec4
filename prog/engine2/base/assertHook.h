#pragma once
// What sees a failed check besides the log (fatalError.h's SK_ASSERT and SK_VERIFY): the test programs fail
// the running test with it.

// Called on the failing thread after the failed check is logged; answers the hook it replaces.
typedef void (*assert_failure_hook_t)(const char *file, int line, const char *text);
assert_failure_hook_t set_assert_failure_hook(assert_failure_hook_t hook);
