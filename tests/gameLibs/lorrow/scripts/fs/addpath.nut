// lorrow-host: -- -addpath added/x
// An "addpath" folder of the command line is a base path before the working folder, as in the launcher.
let fs = require("tarsel.fs")
print($"note.txt: {fs.read_text_from_file("note.txt")}\n")
print($"added/x/note.txt: {fs.read_text_from_file("added/x/note.txt")}\n")
print($"find_files: {fs.find_files("note.txt").len()}\n")
