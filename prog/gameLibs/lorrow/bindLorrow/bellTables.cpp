// Generator of the bell tables (their data is committed in bellTablesData.cpp): offsets
// are sigma times the normal quantile of e/256 (entry 0 starts at -1); the rows listed
// below are exact, and the entry after a listed row starts where that row ends, so the
// slices always chain up to 1.
#include "gameLibs/lorrow/bindLorrow/bellTables.h"

#include <math.h>
#include <stdio.h>

namespace
{
constexpr double SIGMA[3] = {0.3, 0.2, 0.1};

struct FixedRow
{
  int table, entry;
  float scale, offset;
};
constexpr FixedRow FIXED_ROWS[] = {
  {0, 0, 0.0015723703f, -1.f},
  {0, 1, 0.000570773438f, -0.798736572f},
  {0, 128, 2.28874997e-05f, -0.000121999998f},
  {0, 255, 0.00163269066f, 0.791015625f},
  {1, 1, 0.000379085162f, -0.532043517f},
  {1, 255, 0.00368928909f, 0.527770996f},
  {2, 1, 0.000189542188f, -0.266021699f},
  {2, 255, 0.00575089455f, 0.263885498f},
};

// Inverse of the standard normal distribution (rational approximation, relative error below 1.2e-9).
double normal_quantile(double p)
{
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02, 1.383577518672690e+02,
    -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02, 6.680131188771972e+01,
    -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00, -2.549732539343734e+00,
    4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00};
  const double lo = 0.02425, hi = 1 - lo;
  if (p < lo)
  {
    double q = sqrt(-2 * log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  if (p > hi)
  {
    double q = sqrt(-2 * log(1 - p));
    return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

} // namespace

void generate_bell_tables(BellEntry (*t)[BELL_TABLE_ENTRIES])
{
  for (int k = 0; k < 3; k++)
  {
    float off[BELL_TABLE_ENTRIES + 1];
    off[0] = -1;
    for (int e = 1; e < BELL_TABLE_ENTRIES; e++)
      off[e] = float(SIGMA[k] * normal_quantile(double(e) / BELL_TABLE_ENTRIES));
    off[BELL_TABLE_ENTRIES] = 1;
    for (const FixedRow &r : FIXED_ROWS)
      if (r.table == k)
      {
        off[r.entry] = r.offset;
        if (r.entry + 1 < BELL_TABLE_ENTRIES)
          off[r.entry + 1] = r.offset + 128 * r.scale;
      }
    for (int e = 0; e < BELL_TABLE_ENTRIES; e++)
      t[k][e] = BellEntry{(off[e + 1] - off[e]) / 128, off[e]};
    for (const FixedRow &r : FIXED_ROWS)
      if (r.table == k)
        t[k][r.entry].scale = r.scale;
  }
}

std::string format_bell_tables_source(const BellEntry (*t)[BELL_TABLE_ENTRIES])
{
  std::string out = "// The bell tables of math.gauss_rnd, as generate_bell_tables (bellTables.cpp) makes them.\n"
                    "// Written by format_bell_tables_source; the classic math tests check that the two agree.\n"
                    "#include \"gameLibs/lorrow/bindLorrow/bellTables.h\"\n\n"
                    "const BellEntry BELL_TABLES[3][BELL_TABLE_ENTRIES] = {\n";
  // nine digits give every float back exactly; a literal needs a point or an exponent before "f"
  auto literal = [](float f) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.9g", double(f));
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos)
      s += ".";
    return s + "f";
  };
  for (int k = 0; k < 3; k++)
  {
    out += "  {\n";
    for (int e = 0; e < BELL_TABLE_ENTRIES; e++)
      out += "    {" + literal(t[k][e].scale) + ", " + literal(t[k][e].offset) + "},\n";
    out += "  },\n";
  }
  out += "};\n";
  return out;
}

const BellEntry (*bell_tables())[BELL_TABLE_ENTRIES] { return BELL_TABLES; }
