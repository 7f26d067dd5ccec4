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
