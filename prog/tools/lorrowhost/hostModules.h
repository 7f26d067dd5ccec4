// The script host's start-up list and its services for the modules it binds:
// the work probes of the pump loop and the host clock.
#pragma once

#include <stdint.h>
#include <string>

struct SQVM;
class SqModules;

struct HostOptions;

// Steps of the launcher's script start-up, in its order. A slot is empty until
// the module it binds exists.
void host_bind_root_libraries(SQVM *vm, const HostOptions &opt);
void host_bind_native_modules(SqModules &mgr, const HostOptions &opt);
void host_create_graph(SQVM *vm);
void host_shutdown_graph();
void host_delete_graph();
// After the VM is closed: the process-wide services of the modules stop.
void host_shutdown_services();

// A probe counts the items of one kind of work the pump loop must wait for;
// ONE and MANY name the kind ("timer", "timers").
typedef int (*host_work_count_t)();
void host_add_work_probe(const char *one, const char *many, host_work_count_t count);
bool host_work_left();
// What is left, by kind: "2 timers and 1 HTTP request"; empty when nothing is.
std::string host_work_left_text();

// The host clock: real milliseconds (getCurTime), or virtual with --clock-step:
// 1 at start, then +STEP after every pump pass.
void host_set_virtual_clock(int step_ms);
void host_clock_pass_done();
uint32_t host_clock_ms();
