// The launcher's natives the demo page calls, as plain records: the page script runs after this file on
// the script runner, without a launcher, and the checks read what it put on the page.
::includeJson <- @(name) {}
::getGameDir <- @() "/game"
foreach (i, n in ["UNKNOWN", "ACCESS_RIGHTS", "SPACE", "CHANGES_FORBIDDEN", "IXP", "DISK", "UNPACKING_ARCHIVE", "FILE_LOCKED",
                  "NETWORK", "IXP_ACCESS", "NO_IXP_DOWNLOADED"])
  getroottable()["IXV2_ERROR_" + n] <- i
foreach (i, n in ["UNKNOWN", "CHECKING", "PREPARING", "COPYING", "DOWNLOADING", "DONE", "SEEDING", "DOWNLOADING_IXP"])
  getroottable()["IXV2_STATE_" + n] <- i
::page <- {}
::pageLog <- []
::disabled <- {}
::setText <- function(id, text) { ::page[id] <- text }
::setHtml <- function(id, html) { ::page[id] <- html }
::setStyleAttribute <- function(id, name, value) { ::page[id + "." + name] <- value }
::setAttribute <- function(id, name, value) { ::page[id + "@" + name] <- value }
::enable <- function(id) { ::disabled[id] <- false }
::disable <- function(id) { ::disabled[id] <- true }
::display <- function(id, on) { ::page[id + ".display"] <- on }
::debug <- function(text) { ::pageLog.append(text) }
::getPacksFilesSize <- @(folder, project, packs) 1363148
::getLocalGameVersion <- @(folder, project) "1.0.0"
::stops <- 0
// The project's last error text, as the downloader words it.
::errorDesc <- ""
::getErrorDesc <- @(folder, project) ::errorDesc
::stopDownload <- function(folder, project) { ::stops += 1 }
// The game folder's top level as findAllFiles names it; no folders below it.
::folderFiles <- []
::findAllFiles <- @(mask) ::folderFiles
::findAllDirs <- @(mask) []
// The answers the next message boxes take (true: Yes), and the questions asked.
::answers <- []
::questions <- []
::questMessage <- function(text, caption) {
  ::questions.append(text)
  return ::answers.len() > 0 ? ::answers.remove(0) : true
}
// The uninstall asked for last: its done and error callbacks.
::uninstalls <- []
::uninstallGame <- function(folder, project, progress, done, error) { ::uninstalls.append({done = done, error = error}) }
// Paths fileExists denies; the programs shellExecute started.
::missing <- {}
::fileExists <- @(path) !(path in ::missing)
// The package file is there while the folder lists it; the volume's free bytes; the files removed.
::ixpExist <- @(folder, project) ::folderFiles.indexof(project + ".ixp") != null
::freeDisk <- 524288
::getFreeDisk <- @(path) ::freeDisk
::getFolder <- function(path) {
  for (local i = path.len() - 1; i > 0; i--)
    if (path[i] == '/')
      return path.slice(0, i)
  return path.slice(0, 1) == "/" ? "/" : ""
}
::removed <- []
::removeFile <- function(path) { ::removed.append(path); return true }
::downloads <- 0
::downloadFiles <- function(folder, project, progress, state, done, error, status, pack) { ::downloads += 1 }
::started <- []
::shellExecute <- function(program, args, folder, show) {
  ::started.append(program + " " + args)
  return true
}
