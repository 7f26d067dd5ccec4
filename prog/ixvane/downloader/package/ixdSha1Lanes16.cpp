// The 16-lane kernel; built for AVX-512 (F and BW) and called only where the processor has both.
#include "ixvane/downloader/package/ixdSha1LanesKernel.h"

void ixdSha1Lanes16(IxdSha1Job *jobs, size_t count) { Lanes<16>::hashAll(jobs, count); }
