print("before the error\n")
throw "stopped here"
