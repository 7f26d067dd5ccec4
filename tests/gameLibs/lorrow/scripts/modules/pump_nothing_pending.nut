// lorrow-host: --pump --timeout 0
// with nothing queued the first pass finds no work: no time-out report
print("ran\n")
