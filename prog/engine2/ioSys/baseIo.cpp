// Stream exceptions with their call stacks, and the nested length-prefixed blocks of the base streams.
#include "engine2/ioSys/genIo.h"
#include "engine2/memory/memAlloc.h"

#include "engine2/osApiWrappers/platformHelpers.h"
#include <string.h>

// Gives stream errors a code, a message and the call stack of their creation, and frames nested
// data blocks with a 4-byte word holding length and flags. Open blocks sit on a stack, so they
// must be closed innermost first. Saving reserves the word and fills it in at the end, which needs
// a stream that can seek backwards.
TarselException::TarselException(int c, const char *msg) : code(c), message(msg)
{
  capture_backtrace(callStack, CALL_STACK_DEPTH, 0);
}

int TarselException::callStackDepth() const
{
  // The entry holding -1 ends the stack; a completely filled array has no such marker, hence the
  // bound.
  int n = 0;
  while (n < CALL_STACK_DEPTH && callStack[n] != (void *)intptr_t(-1))
    n++;
  return n;
}

IGenSave::SaveException::SaveException(const char *msg, int pos) : TarselException(1, msg), position(pos) {}
IGenLoad::LoadException::LoadException(const char *msg, int pos) : TarselException(2, msg), position(pos) {}

void IBaseSave::beginBlock()
{
  unsigned zero = 0;
  write(&zero, 4);
  blocks.push_back(tell());
}

void IBaseSave::endBlock(unsigned flags)
{
  if (blocks.count == 0)
    throw SaveException("block not begun", tell());
  int end = tell();
  int start = blocks.back();
  // For a placeholder at 100, start is 104; with end at 124 the length 20 is written at 100. The
  // length must stay below the flag bits, or the two would mix.
  seekTo(start - 4);
  unsigned word = unsigned(end - start) | (flags << STREAM_BLOCK_FLAGS_SHIFT);
  write(&word, 4);
  seekTo(end);
  blocks.pop_back();
}

int IBaseLoad::beginBlock(int *flags)
{
  unsigned word = 0;
  read(&word, 4);
  if (flags)
    *flags = int(word >> STREAM_BLOCK_FLAGS_SHIFT);
  int len = int(word & STREAM_BLOCK_LENGTH_MASK);
  blocks.push_back(Block{tell(), len});
  return len;
}

void IBaseLoad::endBlock()
{
  if (blocks.count == 0)
    throw LoadException("endBlock without beginBlock", tell());
  Block b = blocks.back();
  // Jumps to the block's end however much was read, so a reader may skip content it does not need.
  seekTo(b.start + b.length);
  blocks.pop_back();
}

int IBaseLoad::blockLength()
{
  if (blocks.count == 0)
    throw LoadException("block not begun", tell());
  return blocks.back().length;
}

int IBaseLoad::blockRest()
{
  if (blocks.count == 0)
    throw LoadException("block not begun", tell());
  Block &b = blocks.back();
  // Becomes negative if reading went past the end of the block.
  return b.start + b.length - tell();
}
