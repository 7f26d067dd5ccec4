// Test seam of the downloader's package floor (tests include it; the launcher and tools use the face).
// SHA-1 of several buffers at once, one buffer per vector lane: a check hashes many pieces, and
// one stream of SHA-1 leaves most of a vector register idle. Each digest equals a one-stream SHA-1.
#pragma once
#include <cstddef>
#include <cstdint>

struct IxdSha1Job
{
  const uint8_t *data = nullptr;
  size_t size = 0;
  uint8_t *digest = nullptr; // 20 bytes
};

// How many buffers this processor hashes at once; 1 when it has no wide vectors.
unsigned sha1Lanes();

// Hashes every job: in groups across the lanes where there are enough of them, else one by one.
void sha1Many(IxdSha1Job *jobs, size_t count);

// The kernels, for tests: each hashes all jobs in groups of its lane count, whatever the count.
// 4 lanes run on every x86-64 processor; 8 and 16 only where sha1KernelRuns says so.
enum class IxdSha1Kernel
{
  Lanes4,
  Lanes8,
  Lanes16
};
bool sha1KernelRuns(IxdSha1Kernel k);
void sha1WithKernel(IxdSha1Kernel k, IxdSha1Job *jobs, size_t count);
