#pragma once
// Version texts compared by their numbers: each "."-separated token gives the first run of digits in it.

// -1 when A is lower, 1 when higher, 0 when equal. A token without a digit gives no number; with equal
// leading numbers the text with more numbers is the higher ("1.2" < "1.2.0").
int compareStrVersion(const char *a, const char *b);
