/*
 * Declares string helpers that read or rewrite one part of a URL. The host and port ranges are the
 * base that most others work from. Functions returning a reference change the url passed in and
 * hand it back, so calls can be chained; those returning a value leave it alone.
 */
#pragma once
// Byte-level URL helpers: they locate parts by fixed rules and never fail.
#include <cstdint>
#include <string>

namespace IxUrl
{
std::string scheme(const std::string &url);
std::string &setScheme(std::string &url, const std::string &scheme);
std::string &appendPath(std::string &url, const std::string &path);
std::string withPath(const std::string &url, const std::string &path);
std::string &appendQuery(std::string &url, const std::string &query);
bool hostRange(const std::string &url, size_t &start, size_t &end);
std::string host(const std::string &url);
std::string &setHost(std::string &url, const std::string &host);
bool portRange(const std::string &url, size_t &start, size_t &end);
uint32_t port(const std::string &url, uint32_t def);
std::string &setPort(std::string &url, uint32_t port);
std::string origin(const std::string &url);
std::string &setOrigin(std::string &url, const std::string &text);
std::string afterHost(const std::string &url);
std::string &setAfterHost(std::string &url, const std::string &text);
std::string withoutScheme(const std::string &url);
std::string encode(const std::string &text);
} // namespace IxUrl
