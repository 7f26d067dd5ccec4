// The demo launcher's page script: each handler names what it changes on the page.
::clicks <- 0

::say <- function(text) {
  setText("status", text)
}

::onWindowCreated <- function() {
  setCaption("Skarnhold demo")
}

::onInitComplete <- function() {
  say("Ready")
  display("options", true)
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
