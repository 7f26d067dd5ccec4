let dbg = require("tarsel.debug")
let mt = require("tarsel.memtrace")

let function inner() {
  print($"assert true: {dbg.assert(true)}\n")
  print($"assert false: {dbg.assert(false)}\n")
  dbg.assertf(false, "m")
  dbg.assert(0, "zero is false")
}
inner()
dbg.debug("hi")
dbg.logerr("x")
dbg.screenlog("on screen")
dbg.console_print("to console")
dbg.debug_dump_stack()
foreach (f in ["debug", "screenlog", "console_print", "logerr"])
  try { dbg[f](5) } catch (e) { print($"{f}(5): {e}\n") }
try { dbg.assertf(false) } catch (e) { print($"assertf(false): {e}\n") }
try { dbg.debug() } catch (e) { print($"debug(): {e}\n") }
mt.reset_all()
mt.reset_cur_vm()
mt.dump_all(0)
mt.dump_cur_vm(1)
try { mt.dump_cur_vm("1") } catch (e) { print($"dump_cur_vm(\"1\"): {e}\n") }
let prev = mt.set_huge_alloc_threshold(1 << 20)
print($"threshold back: {mt.set_huge_alloc_threshold(prev) == 1 << 20}, memory kb is an integer: {typeof mt.get_memory_allocated_kb()}\n")
try { mt.set_huge_alloc_threshold("x") } catch (e) { print($"set_huge_alloc_threshold(\"x\"): {e}\n") }
print($"interceptor functions in both: {"register_logerr_interceptor" in dbg && "clear_logerr_interceptors" in mt}\n")
