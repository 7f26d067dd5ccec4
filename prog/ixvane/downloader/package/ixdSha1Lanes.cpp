// Picks the widest lane kernel the processor runs; few jobs go one by one through the library's
// SHA-1, since a kernel's round costs as much with one lane busy as with all of them.
#include "ixvane/downloader/package/ixdSha1Lanes.h"
#include "ixvane/downloader/package/ixdSha1LanesKernel.h"
#include <openssl/evp.h>

namespace
{
// Jobs below which a group costs more than hashing them one by one: a round of the 16-lane kernel
// costs about as much as 3 one-stream ones, of the 8-lane one about as much as 3 as well.
constexpr size_t MIN_GROUP = 4;

IxdSha1Kernel widest()
{
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    return IxdSha1Kernel::Lanes16;
  if (__builtin_cpu_supports("avx2"))
    return IxdSha1Kernel::Lanes8;
  return IxdSha1Kernel::Lanes4;
}

unsigned lanesOf(IxdSha1Kernel k) { return k == IxdSha1Kernel::Lanes16 ? 16 : k == IxdSha1Kernel::Lanes8 ? 8 : 4; }

void oneByOne(IxdSha1Job *jobs, size_t count)
{
  for (size_t i = 0; i < count; i++)
  {
    unsigned len = 0;
    if (EVP_Digest(jobs[i].data, jobs[i].size, jobs[i].digest, &len, EVP_sha1(), nullptr) != 1)
      std::memset(jobs[i].digest, 0, 20); // matches no piece: the piece is fetched again
  }
}
} // namespace

bool sha1KernelRuns(IxdSha1Kernel k)
{
  __builtin_cpu_init();
  switch (k)
  {
    case IxdSha1Kernel::Lanes4: return true;
    case IxdSha1Kernel::Lanes8: return __builtin_cpu_supports("avx2");
    case IxdSha1Kernel::Lanes16: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
  return false;
}

void sha1WithKernel(IxdSha1Kernel k, IxdSha1Job *jobs, size_t count)
{
  switch (k)
  {
    case IxdSha1Kernel::Lanes4: Lanes<4>::hashAll(jobs, count); return;
    case IxdSha1Kernel::Lanes8: ixdSha1Lanes8(jobs, count); return;
    case IxdSha1Kernel::Lanes16: ixdSha1Lanes16(jobs, count); return;
  }
}

unsigned sha1Lanes()
{
  static const unsigned lanes = widest() == IxdSha1Kernel::Lanes4 ? 1 : lanesOf(widest());
  return lanes;
}

void sha1Many(IxdSha1Job *jobs, size_t count)
{
  static const IxdSha1Kernel kernel = widest();
  unsigned lanes = sha1Lanes();
  if (lanes == 1)
    return oneByOne(jobs, count);
  size_t whole = count / lanes * lanes;
  sha1WithKernel(kernel, jobs, whole);
  size_t rest = count - whole;
  if (rest >= MIN_GROUP)
    sha1WithKernel(kernel, jobs + whole, rest);
  else
    oneByOne(jobs + whole, rest);
}
