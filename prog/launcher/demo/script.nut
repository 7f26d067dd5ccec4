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

::on3SecTick <- function() {
}

::onApplicationExit <- function() {
  return true
}
