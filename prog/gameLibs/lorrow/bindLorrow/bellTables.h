// The three bell-shaped tables of math.gauss_rnd: 256 slices of a normal distribution
// truncated to [-1, 1], standard deviation 0.3, 0.2 and 0.1.
#pragma once

#include <string>

struct BellEntry
{
  float scale;  // slice width / 128
  float offset; // value at the slice's start
};

inline constexpr int BELL_TABLE_ENTRIES = 256;

// The three tables, index 0 to 2: committed data (bellTablesData.cpp).
extern const BellEntry BELL_TABLES[3][BELL_TABLE_ENTRIES];
const BellEntry (*bell_tables())[BELL_TABLE_ENTRIES];

// The generator of that data from the quantiles of the normal distribution, and the text
// of bellTablesData.cpp for the tables it made.
void generate_bell_tables(BellEntry (*tables)[BELL_TABLE_ENTRIES]);
std::string format_bell_tables_source(const BellEntry (*tables)[BELL_TABLE_ENTRIES]);
