// tarsel.localize over the CSV fixture lang.csv loaded through the engine's localisation
let { loc, getLocText, getLocTextEx, getLocTextExCI, getLocTextForLang, doesLocTextExist, getCurrentLanguage, initLocalization } = require("tarsel.localize")
let DataBlock = require("DataBlock")
let settings = DataBlock()
let text = "locTable { file:t=\"lang.csv\" }"
settings.loadFromText(text, text.len())
initLocalization(settings, "English")
print($"count 1: '{loc("files", {count = 1})}' count 5: '{loc("files", {count = 5})}' count 0: '{loc("files", {count = 0})}'\n")
print($"named: '{loc("greeting", {name = "Ann"})}' no parameters: '{loc("greeting")}'\n")
print($"case: '{loc("ui/title")}' insensitive: '{loc("ui/title", true)}' getLocTextExCI '{getLocTextExCI("ui/TITLE")}' exists {doesLocTextExist("UI/Title")} {doesLocTextExist("ui/title")}\n")
print($"getLocText '{getLocText("UI/Title")}' missing '{getLocText("missing/key")}' again '{getLocText("missing/key")}'\n")
print($"getLocTextEx '{getLocTextEx("UI/Title", "d")}' missing with default '{getLocTextEx("missing/two", "d")}'\n")
print($"for a language outside the full table: {getLocTextForLang("UI/Title", "German")}\n")
initLocalization(settings, "German")
print($"German: '{loc("files", {count = 1})}' '{loc("files", {count = 3})}' '{loc("UI/Title")}'\n")
let bad = DataBlock()
let badText = "locTable { file:t=\"no_such_file.csv\" }"
bad.loadFromText(badText, badText.len())
try { initLocalization(bad) } catch (e) { print($"bad settings: {e}\n") }
print($"after the failed load: '{loc("UI/Title")}'\n")
foreach (i, c in [@() initLocalization({}), @() initLocalization(blob()), @() initLocalization(null), @() initLocalization(settings, 1)]) {
  try { c(); print($"{i}: no error\n") } catch (e) { print($"{i}: {e}\n") }
}
