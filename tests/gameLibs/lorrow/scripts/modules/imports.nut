// import statements at the head of a module become its compile-time bindings
let r = require("lib/importer.nut")
print($"imported: {r.abs} {r.strHasFormat} {r.tableSlots} {r.sameTwice}\n")

foreach (name in ["lib/imp_nosuch.nut", "lib/imp_nested.nut", "lib/imp_dup.nut", "lib/imp_syntax.nut", "lib/imp_star_array.nut",
                  "lib/imp_missing_module.nut", "lib/imp_directive.nut", "lib/imp_rename_star.nut", "lib/imp_line3.nut",
                  "lib/imp_bom.nut"]) {
  try {
    require(name)
    print($"{name}: loaded\n")
  } catch (e) {
    print($"{name}: {e}\n")
  }
}
