// The "tarsel.http" native module: asynchronous HTTP requests from scripts through
// the client of httpRequests.h, results delivered to a callback and/or as an event.
// Main thread only.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

struct SQVM;
class SqModules;

namespace bindlorrow
{
// Registers the module; a VM closed by its module manager drops its requests' callbacks,
// contexts and allow-list entry (the requests still deliver events).
void bind_tarsel_http(SqModules *module_mgr);

// With an entry, requests and every redirect of the VM may reach only these hosts
// (compared without ASCII case) over http or https; an empty set forbids every host.
void set_http_allowed_hosts(SQVM *vm, const std::vector<std::string> &hosts);
void release_http_requests_of_vm(SQVM *vm);
// Polls while a waitable request is pending and TIMEOUT_MS (0: none) has not passed.
void wait_http_requests(int timeout_ms);
void set_http_sync_mode(bool on);
// Script requests not yet delivered.
int http_requests_pending();
} // namespace bindlorrow
