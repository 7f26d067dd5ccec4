/*
 * Sends counters, gauges and timings to a statsd server from state shared by the whole process.
 * init_statsd must succeed before metrics go out, and shutdown ends the session. The metric calls
 * pick the tagged or the plain line format by what init_statsd was given; in the plain format the
 * tags of a call are dropped. They return nothing, so failures show up in the logger alone.
 */
#pragma once
// Process-wide statsd client: one UDP datagram per metric, never waits for the network.
#include <stdarg.h>
#include <stdint.h>

namespace statsd
{
// Receives printf-style text with its arguments. The client calls it directly from the failing
// function and does not own it.
class ILogger
{
public:
  virtual void logError(const char *fmt, va_list args) = 0;
  virtual void logInfo(const char *fmt, va_list args) = 0;
};

// Plain pointers, read only during the call. A tag whose key or value is null or empty is left out
// of the line.
struct MetricTag
{
  const char *key = nullptr;
  const char *value = nullptr;
};

enum MetricKind
{
  METRIC_COUNTER = 0,
  METRIC_TIMING = 1,
  METRIC_GAUGE = 2,
  METRIC_GAUGE_INC = 3,
  METRIC_GAUGE_DEC = 4,
};

void shutdown();
void set_enabled(bool on);

// The default of 1 counts a single event.
void counter(const char *metric, int64_t value = 1);
void counter(const char *metric, int64_t value, const MetricTag &tag);
void counter(const char *metric, int64_t value, const MetricTag *tags, int tag_count);

void gauge(const char *metric, float value);
void gauge(const char *metric, const MetricTag &tag, float value);
void gauge(const char *metric, const MetricTag *tags, int tag_count, float value);

void gauge_increment(const char *metric, float value);
void gauge_increment(const char *metric, const MetricTag &tag, float value);
void gauge_increment(const char *metric, const MetricTag *tags, int tag_count, float value);

void gauge_decrement(const char *metric, float value);
void gauge_decrement(const char *metric, const MetricTag &tag, float value);
void gauge_decrement(const char *metric, const MetricTag *tags, int tag_count, float value);

void timing(const char *metric, float ms);
void timing(const char *metric, const MetricTag &tag, float ms);
void timing(const char *metric, const MetricTag *tags, int tag_count, float ms);

// The steps of init_statsd, and the two line builders.
bool init_socket(ILogger *logger);
void set_prefix(const char *const *parts);
bool connect(const char *server, int port);
void send_internal(const char *metric, const MetricTag *tags, int tag_count, int kind, float value);
void send_internal(const char *metric, const MetricTag *tags, int tag_count, int64_t value);
void statsd_send(const char *metric, const char *type, const char *value_prefix, float value);
void statsd_send(const char *metric, int64_t value);

// State queries (for the host's diagnostics).
bool is_initialized();
bool is_enabled();
bool is_tagged_format();
// Null until a prefix is set and again after shutdown. The pointer dies when the prefix changes,
// so do not keep it.
const char *get_prefix();
int socket_fd();
} // namespace statsd

// PREFIX_PARTS: null-terminated list. ENV non-null selects the tagged line format.
bool init_statsd(statsd::ILogger *logger, const char *const *prefix_parts, const char *server, int port,
  const char *env = nullptr, const char *circuit = nullptr, const char *application = nullptr, const char *platform = nullptr,
  const char *project = nullptr, const char *host = nullptr);
