// SHA-1 across vector lanes against the library's one-stream SHA-1.
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/package/ixdSha1Lanes.h"
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{
std::string hex(const uint8_t *d) { return bytesToHex(d, 20); }

// Hashes buffers of the given sizes (each its own bytes) and answers the digests.
std::vector<std::string> hashSizes(const std::vector<size_t> &sizes, void (*run)(IxdSha1Job *, size_t, void *), void *arg,
  std::vector<std::string> *want)
{
  std::mt19937 gen(unsigned(sizes.size()));
  std::vector<std::vector<uint8_t>> data(sizes.size());
  std::vector<std::vector<uint8_t>> digests(sizes.size(), std::vector<uint8_t>(20, 0xee));
  std::vector<IxdSha1Job> jobs(sizes.size());
  for (size_t i = 0; i < sizes.size(); i++)
  {
    data[i].resize(sizes[i]);
    for (uint8_t &b : data[i])
      b = uint8_t(gen());
    jobs[i] = IxdSha1Job{data[i].data(), sizes[i], digests[i].data()};
    want->push_back(sha1Hex(data[i].data(), sizes[i]));
  }
  run(jobs.data(), jobs.size(), arg);
  std::vector<std::string> out;
  for (auto &d : digests)
    out.push_back(hex(d.data()));
  return out;
}

// Sizes around the padding's edges (55/56 bytes past a block need one or two more blocks), jobs
// fewer than the lanes, more than them, and of unequal lengths, so that lanes finish apart and
// take the next job while others are still in their blocks.
const std::vector<std::vector<size_t>> CASES = {
  {0},
  {3},
  {55, 56, 57, 63, 64, 65, 119, 120},
  {0, 1, 64, 128, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384},
  {16384, 100, 70000, 5, 16384, 16390, 1, 200000, 64, 65, 127, 128, 129, 4096, 4097, 40000, 16384, 9, 33333, 56},
  std::vector<size_t>(33, 1 << 18),
};
} // namespace

TEST(Sha1Lanes, KnownDigest)
{
  const char *abc = "abc";
  uint8_t d[20];
  IxdSha1Job job{reinterpret_cast<const uint8_t *>(abc), 3, d};
  for (IxdSha1Kernel k : {IxdSha1Kernel::Lanes4, IxdSha1Kernel::Lanes8, IxdSha1Kernel::Lanes16})
    if (sha1KernelRuns(k))
    {
      sha1WithKernel(k, &job, 1);
      EXPECT_EQ(hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d") << int(k);
    }
}

// Every kernel this processor runs, and the choice among them, against one stream per buffer.
TEST(Sha1Lanes, EveryKernelAgreesWithOneStream)
{
  int ran = 0;
  for (IxdSha1Kernel k : {IxdSha1Kernel::Lanes4, IxdSha1Kernel::Lanes8, IxdSha1Kernel::Lanes16})
  {
    if (!sha1KernelRuns(k))
      continue;
    ran++;
    for (const auto &sizes : CASES)
    {
      std::vector<std::string> want;
      auto got = hashSizes(
        sizes, [](IxdSha1Job *j, size_t n, void *a) { sha1WithKernel(*static_cast<IxdSha1Kernel *>(a), j, n); }, &k, &want);
      EXPECT_EQ(got, want) << "kernel " << int(k) << ", " << sizes.size() << " jobs";
    }
  }
  EXPECT_GE(ran, 1);
  for (const auto &sizes : CASES)
  {
    std::vector<std::string> want;
    auto got = hashSizes(
      sizes, [](IxdSha1Job *j, size_t n, void *) { sha1Many(j, n); }, nullptr, &want);
    EXPECT_EQ(got, want) << "chosen kernel, " << sizes.size() << " jobs";
  }
}
