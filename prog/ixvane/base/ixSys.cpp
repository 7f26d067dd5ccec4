// Machine identifier, CPU affinity and the temporary file of its holder. The temporary file is made
// with O_EXCL: its name is never a file or link somebody else placed there.
#include "ixvane/base/ixSys.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "platform/machineid/platformUuid.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <thread>
#include <unistd.h>

std::string IxSys::machineId()
{
  // Read once: it does not change while the process runs, and every request sends it.
  static const std::string id = [] {
    std::string uuid = platid::platformUuid();
    if (uuid.size() > 511)
      uuid.resize(511);
    return IxStr::format("%s_%s", "mac", uuid.c_str());
  }();
  return id;
}

unsigned IxSys::usableCpus()
{
  // The mask grows until it holds every CPU the kernel knows of.
  for (int count = 1024; count <= (1 << 20); count *= 4)
  {
    cpu_set_t *set = CPU_ALLOC(size_t(count));
    if (!set)
      break;
    size_t size = CPU_ALLOC_SIZE(size_t(count));
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    int err = errno;
    int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0)
      return unsigned(std::max(n, 1));
    if (err != EINVAL)
      break;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

static std::string randomName()
{
  static thread_local std::mt19937 gen(std::random_device{}());
  std::string n(8, 'a');
  for (auto &c : n)
    c = char('a' + gen() % 26);
  return n;
}

bool IxTempHolder::create(const IxBytes &data)
{
  if (!path_.empty())
  {
    IxLog::printf("Temp holder already created");
    return false;
  }
  // O_EXCL: the name is ours alone, never a file or link somebody placed there.
  int fd = -1;
  for (int tries = 0; tries < 1000 && fd < 0; tries++)
  {
    path_ = IxFs::tempPath(randomName());
    fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
  {
    IxLog::printf("Couldn't save file %s, errno %d", path_.c_str(), errno);
    path_ = IxPath();
    return false;
  }
  const uint8_t *p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left)
  {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      ok = false;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  if (close(fd) != 0)
    ok = false;
  return ok;
}

IxTempHolder::~IxTempHolder()
{
  if (path_.empty())
    return;
  if (!IxFs::deleteFile(path_))
    IxLog::printf("Couldn't remove temp holder %s", path_.c_str());
}
