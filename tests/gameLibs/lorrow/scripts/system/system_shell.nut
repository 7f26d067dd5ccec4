// lorrow-host: --bundle bundle --msgbox-answer 2 -- -x:5 -x:7
let sys = require("tarsel.system")
let { shell_execute } = require("tarsel.shell")
print($"x: {sys.get_arg_value_by_name("x")} all: [{", ".join(sys.get_all_arg_values_by_name("x"))}] absent: {sys.get_arg_value_by_name("y")} [{", ".join(sys.get_all_arg_values_by_name("y"))}]\n")
print($"argv after the program: {", ".join(sys.argv.slice(1))}\n")
print($"message_box: {sys.message_box("t", "c", 4)} {sys.message_box("yes or no", "c", sys.MB_YES_NO | sys.MB_DEF_BUTTON_2)} {sys.message_box("only text")}\n")
print($"exit: {sys.exit(3)}\n")
try { sys.get_primary_screen_info() } catch (e) { print($"screen: {e}\n") }
print($"settings: {typeof sys.tgs_get_settings()}, constants {sys.MB_ICON_QUESTION} {sys.ARCH_BITS} {sys.MB_FAIL}\n")
foreach (opts in [{}, {cmd = ""}, {file = "https://example.invalid/a"}, {file = "file:///etc/passwd"}, {file = "https://a b"},
                  {cmd = "start", file = "/bin/sh"}, {cmd = "start", file = "bundle/Contents/MacOS/tool", params = "-p 1"},
                  {cmd = "explore", file = "x", dir = "/some/folder"}, {cmd = "print", file = "f"}]) {
  try { shell_execute(opts); print("shell_execute: done\n") } catch (e) { print($"shell_execute: {e}\n") }
}
