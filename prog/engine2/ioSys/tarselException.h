#pragma once

// Root of the engine's exception classes. The message is never copied (all
// texts are literals) and the call stack is stored inline, so throwing does
// not allocate beyond the exception object.
class TarselException
{
public:
  static constexpr int CALL_STACK_DEPTH = 32;

  int code;
  const char *message;
  void *callStack[CALL_STACK_DEPTH];

  TarselException(int code, const char *message);
  virtual ~TarselException() {}

  // Number of captured frames (up to the -1 end marker).
  int callStackDepth() const;
};
