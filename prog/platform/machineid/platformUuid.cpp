// The computer's identifier read from the machine-id file. Anything but 32 hex digits gives none.
#include "platform/machineid/platformUuid.h"

#include <cctype>
#include <fstream>

namespace platid
{
// Turns the first line of a machine-id file into a dashed upper-case UUID, skipping blanks and
// rejecting other characters, so text that already has dashes gives an empty string.
std::string uuidFromMachineId(const std::string &text)
{
  std::string hex;
  for (char c : text)
  {
    if (isxdigit((unsigned char)c))
      hex += char(toupper((unsigned char)c));
    else if (c == '\n' || c == '\r' || c == ' ' || c == '\t')
      continue;
    else
      return std::string();
  }
  if (hex.size() != 32)
    return std::string();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string platformUuid()
{
  // A file that is missing, empty or malformed in its first line just passes the turn to the next
  // path.
  for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
  {
    std::ifstream f(path);
    std::string line;
    if (f && std::getline(f, line))
    {
      std::string u = uuidFromMachineId(line);
      if (!u.empty())
        return u;
    }
  }
  return std::string();
}
} // namespace platid
