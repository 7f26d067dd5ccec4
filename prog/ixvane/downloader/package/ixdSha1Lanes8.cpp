// The 8-lane kernel; built for AVX2 and called only where the processor has it.
#include "ixvane/downloader/package/ixdSha1LanesKernel.h"

void ixdSha1Lanes8(IxdSha1Job *jobs, size_t count) { Lanes<8>::hashAll(jobs, count); }
