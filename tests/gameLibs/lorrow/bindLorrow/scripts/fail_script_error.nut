// A runtime error ends the run with status 1.
print("before\n")
throw "stop here"
