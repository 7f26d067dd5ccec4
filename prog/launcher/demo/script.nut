// The demo launcher's page script: each handler names what it changes on the page.
::clicks <- 0

::say <- function(text) {
  setText("status", text)
}

::onWindowCreated <- function() {
  setCaption("Skarnhold demo")
}

// The package master of the demo (tools/demo.d writes its address into "demo.json").
::checkMaster <- function() {
  local demo = includeJson("demo.json")
  if (!("ixpmaster" in demo))
    return
  overrideIxpmaster(demo.ixpmaster)
  setupCDN("cdn", demo.project, "", function(cfg) {
    debug("CDN offers " + cfg.len() + " entries")
    return null
  })
  checkGameVersion(getGameDir(), demo.project, "", function(update) {
    if (update == null)
      setText("version", "Version check failed")
    else
      setText("version", update ? "A new game version is available" : "The game is current")
  }, 0)
  compareGameVersions(demo.project, "release", "beta", function(order) {
    setText("compare", "Release against beta: " + order)
  })
}

::onInitComplete <- function() {
  say("Ready")
  display("options", true)
  checkMaster()
}

::onPlay <- function() {
  clicks += 1
  say(format("Play pressed %d time(s)", clicks))
  disable("play")
}

::onOptions <- function() {
  enable("play")
  setHtml("log", "<p>Options: autostart " + (isChecked("autostart") ? "on" : "off") + ", language " + getValueStr("lang", "?") + "</p>")
}

::onAutostart <- function() {
  say("Autostart " + (getValueBool("autostart", false) ? "on" : "off"))
}

::onLanguage <- function() {
  say("Language " + getValueStr("lang", "?"))
}

::onNick <- function() {
  say("Hello, " + getValueStr("nick", ""))
}

::onQuit <- function() {
  if (questMessage("Quit the launcher?", ""))
    exit()
}

// The demo game (tools/demo.d/30-game.sh writes demogame.nut with its folder and web seed).
::gameFolder <- includeScript("demogame.nut") ? ::demoGameFolder : ""
if (::gameFolder != "")
  forceHttpSeed(::demoSeedUrl)

::onGameProgress <- function(percent) {
  setStyleAttribute("bar", "width", percent + "%")
}

::onGameState <- function(state) {
  setText("gamestate", "state " + state)
}

::onGameStatus <- function(t) {
  local unit = [1.0, 1024.0, 1048576.0, 1073741824.0]
  local total = t.total * unit[t.total_m]
  local done = t.downloaded * unit[t.downloaded_m]
  local percent = total > 0 ? (done * 100 / total).tointeger() : 0
  setStyleAttribute("bar", "width", percent + "%")
  setText("gamestate", percent + "% at " + t.speed + " " + ["B", "KiB", "MiB", "GiB"][t.speed_m] + "/s")
}

::onGameCheck <- function() {
  say("Checking the game...")
  checkFilesFast(::gameFolder, "demogame", onGameProgress,
    function(ok) { say(ok ? "Game files are fine" : "Game files are missing or broken") },
    function() { say("Game files are missing or broken: install the game") })
}

::onGameInstall <- function() {
  say("Installing the game...")
  downloadFiles(::gameFolder, "demogame", onGameProgress, onGameState,
    function() { say("Game installed") },
    function(code) { say("Install failed (" + code + "): " + getErrorDesc(::gameFolder, "demogame")) },
    onGameStatus, null)
}

::onGameRemove <- function() {
  say("Removing the game...")
  uninstallGame(::gameFolder, "demogame", onGameProgress,
    function() { say("Game removed"); setStyleAttribute("bar", "width", "0%") },
    function(code) { say("Remove failed (" + code + ")") })
}

::on3SecTick <- function() {
}

::onApplicationExit <- function() {
  return true
}
