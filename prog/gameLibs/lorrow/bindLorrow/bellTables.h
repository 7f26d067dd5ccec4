// The three bell-shaped tables of math.gauss_rnd: 256 slices of a normal distribution
// truncated to [-1, 1], standard deviation 0.3, 0.2 and 0.1.
#pragma once

struct BellEntry
{
  float scale;  // slice width / 128
  float offset; // value at the slice's start
};

inline constexpr int BELL_TABLE_ENTRIES = 256;

// Made once from the quantiles of the normal distribution (bellTables.cpp holds the generator
// and the rows that are fixed exactly); the three tables, index 0 to 2.
const BellEntry (*bell_tables())[BELL_TABLE_ENTRIES];
