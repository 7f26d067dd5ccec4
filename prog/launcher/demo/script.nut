// The demo launcher's page script: each handler names what it changes on the page.
::clicks <- 0

// The status line; also logged, so that a run can be followed in the log.
::say <- function(text) {
  setText("status", text)
  debug("Page: " + text)
}

::onWindowCreated <- function() {
  setCaption("Skarnhold demo")
}

// The demo's settings: tools/demo.d writes "demo.json" with the package master's address, the game's
// project name and its folder (the bundle's game folder when none is given).
::demo <- includeJson("demo.json")
if (typeof ::demo != "table")
  ::demo = {}
::gameProject <- ("project" in ::demo) ? ::demo.project : "game"
::gameFolder <- ("folder" in ::demo) ? ::demo.folder : getGameDir()

// What the package master offers: the game's current version, shown as the master gives it, and
// whether the installed package file is older.
::checkVersion <- function() {
  if (!("ixpmaster" in ::demo))
    return
  getGameNews(::demo.ixpmaster + "/ixitem/get_version.php?proj=" + ::gameProject, function(body) {
    setText("masterversion", "Master version " + body)
    debug("Page: master version " + body)
  })
  checkGameVersion(::gameFolder, ::gameProject, "", function(update) {
    local text = update == null ? "Version check failed" : update ? "A new game version is available" : "The game is current"
    setText("version", text)
    debug("Page: " + text)
  }, 0)
}

// The package master tells the downloader its trackers and web seeds (the CDN configuration).
::checkMaster <- function() {
  if (!("ixpmaster" in ::demo))
    return
  overrideIxpmaster(::demo.ixpmaster)
  setupCDN("cdn", ::gameProject, "", function(cfg) {
    debug("CDN offers " + cfg.len() + " entries")
    return null
  })
  checkVersion()
  compareGameVersions(::gameProject, "release", "beta", function(order) {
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

// The demo game: checked, installed, updated and removed by the buttons of the page.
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
  checkVersion()
  checkFilesFast(::gameFolder, ::gameProject, onGameProgress,
    function(ok) { say(ok ? "Game files are fine" : "Game files are missing or broken") },
    function() { say("Game files are missing or broken: install the game") })
}

::onGameInstall <- function() {
  say("Installing the game...")
  downloadFiles(::gameFolder, ::gameProject, onGameProgress, onGameState,
    function() { say("Game installed") },
    function(code) { say("Install failed (" + code + "): " + getErrorDesc(::gameFolder, ::gameProject)) },
    onGameStatus, null)
}

// An update fetches the current package file from the package master, then brings the files to it.
::onGameUpdate <- function() {
  say("Updating the game...")
  updateIxp(::gameFolder, ::gameProject, "", onGameProgress, onGameState,
    function() {
      updateGameVersion(::gameFolder, ::gameProject, {
        progress = onGameProgress, state = onGameState, status = onGameStatus,
        done = function() { say("Game updated to " + getLocalGameVersion(::gameFolder, ::gameProject)); checkVersion() },
        error = function(code) { say("Update failed (" + code + "): " + getErrorDesc(::gameFolder, ::gameProject)) }
      })
    },
    function(code) { say("Package file refresh failed (" + code + ")") })
}

::onGameRemove <- function() {
  say("Removing the game...")
  uninstallGame(::gameFolder, ::gameProject, onGameProgress,
    function() { say("Game removed"); setStyleAttribute("bar", "width", "0%") },
    function(code) { say("Remove failed (" + code + ")") })
}

::on3SecTick <- function() {
}

::onApplicationExit <- function() {
  return true
}
