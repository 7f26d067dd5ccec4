// Plug points of the binary BLK forms: until their readers are built, every
// binary stream fails to load through the loader's "BLK read error" path.
// The binary forms replace this file with the real readers.
#include "ioSys/dataBlock/dataBlock.h"

int DataBlock::readBinaryForm(DataBlock &, IGenLoad &, int)
{
  return 0;
}
int DataBlock::readBbf3(DataBlock &, IGenLoad &)
{
  return 0;
}
