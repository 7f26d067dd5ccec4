#pragma once
// Machine identifier, the CPUs a thread may use, and a temporary file that lives as long as its holder.
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include <string>

namespace IxSys
{
std::string machineId();
// CPUs the calling thread may run on (its affinity mask: a process started under taskset or in a
// cpuset sees fewer than the machine has); at least 1.
unsigned usableCpus();
}

class IxTempHolder
{
public:
  IxTempHolder() = default;
  ~IxTempHolder();
  IxTempHolder(const IxTempHolder &) = delete;
  IxTempHolder &operator=(const IxTempHolder &) = delete;

  // Written to a fresh file of the temporary folder, created exclusively with mode 0600.
  bool create(const IxBytes &data);
  const IxPath &path() const { return path_; }

private:
  IxPath path_;
};
