// Holds the test programs' shared precompiled header (cmake/testPch.h); never run.
