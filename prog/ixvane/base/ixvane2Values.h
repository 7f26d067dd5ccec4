#pragma once
// The value faces that the session and the downloader both hand out: a text, a list of texts, a
// block of bytes. The virtual slot order is fixed: never reorder. The receiver ends each through
// release(); no face has a virtual destructor.
#include <cstdint>

class IIxvane2String
{
public:
  virtual void release() = 0;
  virtual uint32_t getLength() = 0;
  virtual const char *getText() = 0;

protected:
  ~IIxvane2String() = default;
};

class IIxvane2Strings
{
public:
  virtual void release() = 0;
  virtual uint32_t getCount() = 0;
  virtual const char *getItem(uint32_t index) = 0; // null past the end

protected:
  ~IIxvane2Strings() = default;
};

class IIxvane2Binary
{
public:
  virtual void release() = 0;
  virtual uint32_t getSize() = 0;
  virtual const uint8_t *getData() = 0;

protected:
  ~IIxvane2Binary() = default;
};
