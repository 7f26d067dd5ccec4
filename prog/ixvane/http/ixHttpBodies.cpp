// Request bodies and helpers of the HTTP client: URL encoding, form and multipart bodies, header look-up,
// MD5, and the body log. Credentials in a logged body are masked completely.
#include "ixvane/base/ixFs.h"
#include "ixvane/http/ixHttp.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <ctime>

// Turns the fields, files and raw bytes of a request into a body, and prints bodies to the log.
// formBody passes each value through urlEncode; multipartBody picks a boundary and frames every
// part with it, and the caller needs that boundary for the Content-Type header.
// IxFormPart::loadFile and addArrayField prepare the input of these two. logBody reports a binary
// body by length and md5Hex, and sends text to a masked or a raw dump. Only the boundary counter
// changes from call to call.
IxBytes IxHttp::urlEncode(const std::string &s)
{
  static const char hex[] = "0123456789abcdef";
  IxBytes r;
  r.reserve(s.size());
  // Reading the bytes as unsigned keeps c >> 4 within 0 to 15; a UTF-8 letter is escaped byte by
  // byte.
  for (unsigned char c : s)
  {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      r.push_back(c);
    else if (c == ' ')
      r.push_back('+');
    else
    {
      // '/' is 0x2f, so hex[2] and hex[15] give "%2f".
      r.push_back('%');
      r.push_back(uint8_t(hex[c >> 4]));
      r.push_back(uint8_t(hex[c & 15]));
    }
  }
  return r;
}

IxBytes IxHttp::formBody(const IxStringMap &fields)
{
  IxBytes r;
  bool first = true;
  for (auto &f : fields)
  {
    if (!first)
      r.push_back('&');
    first = false;
    r.insert(r.end(), f.first.begin(), f.first.end());
    r.push_back('=');
    IxBytes v = urlEncode(f.second);
    r.insert(r.end(), v.begin(), v.end());
  }
  return r;
}

static void appendText(IxBytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

void IxHttp::multipartBody(const IxFormParts &parts, IxBytes &body, std::string &boundary)
{
  // Without parts, body and boundary both keep what they held before.
  if (parts.empty())
    return;
  body.clear();
  // The count keeps boundaries apart when two calls fall in the same second with the same
  // addresses.
  static std::atomic<uint32_t> serial{0};
  boundary = IxStr::format("%08X%08X%08X", uint32_t(time(nullptr)), uint32_t(uintptr_t(&parts)),
    uint32_t(uintptr_t(&body)) ^ ++serial);
  for (auto &p : parts)
  {
    appendText(body, "--" + boundary + "\r\n");
    if (!p.second.fileName.empty())
    {
      appendText(body, "Content-Disposition: form-data; name=\"" + p.first + "\"; filename=\"" + p.second.fileName + "\"\r\n");
      appendText(body, "Content-Type: application/octet-stream\r\n");
      appendText(body, "Content-Transfer-Encoding: binary\r\n");
    }
    else
      appendText(body, "Content-Disposition: form-data; name=\"" + p.first + "\"\r\n");
    appendText(body, "\r\n");
    body.insert(body.end(), p.second.content.begin(), p.second.content.end());
    // This line end belongs to the delimiter that follows, not to the content.
    appendText(body, "\r\n");
  }
  appendText(body, "--" + boundary + "--\r\n");
}

bool IxHttp::hasHeader(const IxStringMap &headers, const std::string &name)
{
  for (auto &h : headers)
    if (IxStr::equalsNoCase(h.first, name))
      return true;
  return false;
}

void IxHttp::removeHeader(IxStringMap &headers, const std::string &name)
{
  // erase returns the next iterator, so the loop steps on only past entries it keeps. Every
  // spelling of the name goes, not just the first.
  for (auto it = headers.begin(); it != headers.end();)
  {
    if (IxStr::equalsNoCase(it->first, name))
      it = headers.erase(it);
    else
      ++it;
  }
}

std::string IxHttp::md5Hex(const void *data, size_t size)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, size, d, &n, EVP_md5(), nullptr);
  return IxStr::toHex(d, n);
}

// A body with control bytes (other than tab and line ends) is a file, not a message.
static bool isBinaryBody(const unsigned char *p, int32_t len)
{
  // Bytes from 0x80 up count as text, so UTF-8 messages are not taken for files.
  for (int32_t i = 0; i < len; i++)
    if ((p[i] < 0x20 && p[i] != '\t' && p[i] != '\n' && p[i] != '\r') || p[i] == 0x7f)
      return true;
  return false;
}

void IxHttp::logBody(const void *body, int32_t len, const char *contentType)
{
  if (body && len > 0 && isBinaryBody(static_cast<const unsigned char *>(body), len))
  {
    IxLog::printf("Binary body of %d bytes, MD5 %s", len, md5Hex(body, size_t(len)).c_str());
    return;
  }
  IxLog::printf("=======");
  bool json = false;
  if (contentType)
  {
    std::string media = contentType;
    // Parameters are cut off before the comparison: "application/json; charset=utf-8" becomes
    // "application/json".
    size_t semi = media.find(';');
    if (semi != std::string::npos)
      media.resize(semi);
    json = IxStr::equalsNoCase(IxStr::trim(media), "application/json");
  }
  // A JSON object or array is masked whatever its media type: services label replies
  // with tokens as text/plain too.
  const char *p = (const char *)body;
  int32_t i = 0;
  while (p && i < len && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n'))
    i++;
  if (p && i < len && (p[i] == '{' || p[i] == '['))
    json = true;
  if (json)
  {
    // Every credential is masked completely; only its length shows.
    static const IxLogMaskKey keys[] = {{"jwt", 0}, {"login", 0}, {"token", 0}, {"stoken", 0}, {"short_token", 0}, {"gsid", 0}};
    IxLog::dumpJsonMasked((const char *)body, len > 0 ? uint32_t(len) : 0, keys, 6);
  }
  else
    IxLog::dumpRaw(body, len > 0 ? uint32_t(len) : 0);
  IxLog::printf("=======");
}

void IxHttp::addArrayField(IxStringMap &fields, const std::string &name, const IxStringSet &list)
{
  // Numbers follow the order of the set: "id" with two elements fills "id[0]" and "id[1]",
  // replacing values already under those keys.
  unsigned i = 0;
  for (auto &e : list)
    fields[name + IxStr::format("[%u]", i++)] = e;
}

IxFormPart &IxFormPart::loadFile(const std::string &path)
{
  // The name is set only after a successful read; multipartBody writes a part without a name as a
  // plain field.
  if (IxFs::readFile(path, content))
    fileName = IxPath::fileName(path).str();
  return *this;
}
