#pragma once
// Text forms of the value tree: JSON (forgiving reader, compact writer) and bencode (strict).
#include "ixvane/base/ixParserVal.h"
#include "ixvane/base/ixStr.h"
#include <cstdint>
#include <string>

class IxParser
{
public:
  IxParserVal root;
  // Nesting limit of the readers (arrays, objects, lists, dictionaries): hostile input must
  // not exhaust the stack. A deeper value fails the parse.
  static constexpr int MAX_DEPTH = 512;

  virtual bool parseValue(const uint8_t *&cur, uint32_t &left, IxParserVal &target) = 0;
  bool parseText(const std::string &text);
  bool loadFile(const std::string &path);
  void dump();
  void dumpValue(const IxParserVal &v, int depth);

protected:
  IxParser() = default;
  // Virtual: a reader may be deleted through a kind that others derive from (an IxBencoder is an IxBencode).
  virtual ~IxParser() = default;
  int depth = 0;
};

class IxJson : public IxParser
{
public:
  bool parseValue(const uint8_t *&cur, uint32_t &left, IxParserVal &target) override;
  bool parse(const IxBytes &data);
  bool parse(const std::string &data) { return parseText(data); }

  bool parseNumber(const uint8_t *&cur, uint32_t &left, IxParserVal &target);
  bool parseString(const uint8_t *&cur, uint32_t &left, IxParserVal &target);
  bool parseUnicodeEscape(const uint8_t *&cur, uint32_t &left, IxParserVal::Bytes &out);
  bool parseArray(const uint8_t *&cur, uint32_t &left, IxParserVal &target);
  bool parseObject(const uint8_t *&cur, uint32_t &left, IxParserVal &target);
};

class IxJsoner : public IxJson
{
public:
  bool toString(std::string &out);
  bool saveFile(const std::string &path);
  bool writeValue(std::string &out, const IxParserVal &v);
  static bool writeString(std::string &out, const IxParserVal::Bytes &b);
  static bool writeString(std::string &out, const std::string &s);
};

class IxBencode : public IxParser
{
public:
  // The largest package file (".ixp") any reader takes. The engine loads at most 2^21 piece hashes (40 MiB);
  // packages of the largest games are a few MiB: a bigger file is no package, and reading it would only cost
  // memory.
  static constexpr uint64_t PACKAGE_MAX_BYTES = uint64_t(256) << 20;

  // Whether the N bytes at P can begin a bencoded dictionary: "d", then a key's length or the end.
  static bool beginsAsDict(const uint8_t *p, size_t n);
  // Reads a file that must hold one bencoded dictionary, judged as it is read: a folder, a FIFO or another
  // file that is not a regular one, an empty file, one larger than MAX_BYTES, or one whose first bytes cannot
  // begin a dictionary is turned down before the rest is read (a FIFO is never waited on). On false WHY is
  // the reason, a phrase that follows the file's name ("is a folder"), and UNREADABLE tells a file that could
  // not be read from one that was read and refused.
  static bool readDictFile(const std::string &path, uint64_t maxBytes, IxBytes &out, std::string &why, bool &unreadable);

  // Why the last parse failed when the data broke a rule that another reader could take its own way: a key
  // given twice in one dictionary, an integer outside the signed 64-bit range. Empty for other faults. Such
  // data is refused, so every reader of a package sees one package or none.
  std::string fault;

  bool parseValue(const uint8_t *&cur, uint32_t &left, IxParserVal &target) override;
  bool parse(const IxBytes &data, IxBytes *digest = nullptr);
  bool parseDigested(const uint8_t *&cur, uint32_t &left, IxParserVal &target, IxBytes *digest);
  bool parseLength(const uint8_t *&cur, uint32_t &left, const uint8_t *&bytes, uint32_t &count);
  bool parseInt(const uint8_t *&cur, uint32_t &left, IxParserVal &target);

protected:
  bool parseString(const uint8_t *&cur, uint32_t &left, IxParserVal &target);
  bool parseList(const uint8_t *&cur, uint32_t &left, IxParserVal &target);
  bool parseDict(const uint8_t *&cur, uint32_t &left, IxParserVal &target, IxBytes *digest);
};

class IxBencoder : public IxBencode
{
public:
  bool toString(std::string &out);
  bool saveFile(const std::string &path);
  bool writeValue(std::string &out, const IxParserVal &v);
};
