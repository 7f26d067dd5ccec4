// The demo launcher's page script. The page shows the game's state in words, offers one primary action
// that follows it (Install, Continue, Update, Play, Repair), Check and Remove beside it, and a Cancel while
// an action runs. Every change of the state line and every notice is also logged as "Page: ...", so that a run can
// be followed in the log.

// The demo's settings: tools/demo.d writes "demo.json" with the package master's address, the game's
// project name, its folder (the bundle's game folder when none is given) and where the demo game writes
// that it ran ("playlog").
::demo <- includeJson("demo.json")
if (typeof ::demo != "table")
  ::demo = {}
::gameProject <- ("project" in ::demo) ? ::demo.project : "game"
::gameFolder <- ("folder" in ::demo) ? ::demo.folder : getGameDir()
::playLog <- ("playlog" in ::demo) ? ::demo.playlog : ""

// What the page knows of the game.
::game <- {
  installed = null // null while not known yet
  broken = false // a check found missing or damaged files
  partial = false // not installed, but an install that did not finish left files in the folder: Continue
  wrong = null // what the last check found: {missing = [paths], damaged = [paths]}, null when not known
  updateSize = null // what the offered update fetches, before it starts: {version, bytes}
  measuring = "" // the version whose update size is being measured
  goingOn = false // the running action goes on with one that a quit stopped
  cutFrom = "" // an update from this version to the package's was cut (a kill, a crash, a cancel): Continue
  version = "" // the installed version
  offered = "" // the version the master offers
  update = false // the master offers another version than the installed one
  busy = null // the running action: "install", "update", "repair", "check", "remove"
  token = 0 // counts actions: answers of an earlier one are ignored
  ticks = 0
  fetch = 0 // bytes the running transfer fetches (0 while not known)
  fresh = 0 // the game's size while a first install fetches all of it
}

// Whether the package master answers: the news, the CDN configuration and the offered version all come
// from it. While it does not, the page asks again on a back-off of 3 s ticks (6 s doubling to 60 s).
::master <- {
  reachable = null // null until the first answer or failure
  round = 0 // counts the rounds of questions: one failed round backs off once
  failedRound = -1
  wait = 0 // ticks until the next round
  backoff = 2 // ticks of the next wait
  news = false // the news are shown
  cdn = false // the CDN configuration was applied
}

// ---- words

::sizeUnits <- [[1.0, "B"], [1024.0, "KiB"], [1048576.0, "MiB"], [1073741824.0, "GiB"]]

// The unit in which BYTES read in at most three figures: "980 KiB", not "1001.6 KiB" but "1.0 MiB".
::unitFor <- function(bytes) {
  foreach (u in ::sizeUnits)
    if (bytes / u[0] < 999.5)
      return u
  return ::sizeUnits[::sizeUnits.len() - 1]
}

// Rounded to three figures at most (one decimal below 100, none from 100, bytes whole); DECIMALS_OF sets
// the decimals by another amount of the same unit, so that "12.5 of 980 KiB" reads "12 of 980 KiB".
::inUnit <- function(bytes, u, decimalsOf = null) {
  local v = bytes / u[0]
  local by = (decimalsOf == null ? bytes : decimalsOf) / u[0]
  if (u[0] == 1.0 || by >= 99.95)
    return format("%d", (v + 0.5).tointeger())
  return format("%.1f", (v * 10.0 + 0.5).tointeger() / 10.0)
}

::sizeText <- function(bytes) {
  local u = unitFor(bytes)
  return inUnit(bytes, u) + " " + u[1]
}

// "1.2 of 3.4 MiB": both amounts in the unit and the figures of the total.
::amountText <- function(done, total) {
  local u = unitFor(total)
  return inUnit(done, u, total) + " of " + inUnit(total, u) + " " + u[1]
}

::etaText <- function(seconds) {
  if (seconds < 0)
    return ""
  if (seconds < 60)
    return format("about %d s left", seconds)
  if (seconds < 3600)
    return format("about %d min left", (seconds + 30) / 60)
  return format("about %d h left", (seconds + 1800) / 3600)
}

// A transfer table's size entry in bytes (the value is given in the unit its magnitude names).
::tableBytes <- function(t, key) {
  local scale = [1.0, 1024.0, 1048576.0, 1073741824.0]
  local m = (key + "_m") in t ? t[key + "_m"] : 0
  return (key in t ? t[key] : 0) * scale[m >= 0 && m < 4 ? m : 0]
}

// What the running transfer fetches: an update or a continued install only the pieces it lacks, not the
// whole game; the downloader's count of it never falls during the action. (The wanted bytes count whole
// pieces: a first install fetches the game's files, which the page knows exactly.)
::fetchBytes <- function(t) {
  if (game.fresh > 0)
    return game.fresh
  return "fetch" in t ? t.fetch : tableBytes(t, "downloaded") + tableBytes(t, "rest")
}

// Of what the transfer fetches (TOTAL), what is on disk: never more than the total.
::fetchedBytes <- function(t, total) {
  local done = "fetch" in t ? total - (t.fetch - t.fetched) : tableBytes(t, "downloaded")
  return done < 0 ? 0 : done > total ? total : done
}

// The rate and the time left once the downloader has measured them: none before, rather than a guess.
::downloadText <- function(t) {
  local total = fetchBytes(t)
  local text = "Downloading " + amountText(fetchedBytes(t, total), total)
  local rate = "rate" in t ? t.rate : tableBytes(t, "speed")
  if (rate > 0)
    text += " \u2014 " + sizeText(rate) + "/s"
  local eta = "left" in t ? t.left : "eta" in t ? t.eta.tointeger() : -1
  if (eta > 0)
    text += " \u2014 " + etaText(eta)
  return text
}

// What went wrong, as a player reads it; the code only in brackets. Codes the page does not know get the
// general sentence.
::errorSentences <- {
  [IXV2_ERROR_UNKNOWN] = "something went wrong in the downloader",
  [IXV2_ERROR_ACCESS_RIGHTS] = "the launcher may not change the game's folder",
  [IXV2_ERROR_SPACE] = "there is not enough free disk space",
  [IXV2_ERROR_IXP] = "the game's package file is missing or damaged",
  [IXV2_ERROR_DISK] = "reading or writing the game's files failed",
  [IXV2_ERROR_UNPACKING_ARCHIVE] = "a game archive could not be unpacked",
  // another launcher or ixd works on the folder (the game itself locks nothing)
  [IXV2_ERROR_FILE_LOCKED] = "the game's folder is in use by another launcher or downloader: try again when it has finished",
  [IXV2_ERROR_IXP_ACCESS] = "the game's package file could not be read",
  [IXV2_ERROR_NO_IXP_DOWNLOADED] = "the game's package could not be fetched from the master",
}

::actionNames <- {install = "install", update = "update", repair = "repair", check = "check", remove = "removal"}

// NEED: bytes the action still had to write, for a full disk (0: not known). For a refused or failed file
// (codes 1 and 5) the downloader's own line names the file and why ("G/bin/game: the game's program is
// running"): its first line follows the sentence, once.
::failureText <- function(action, code, need = 0) {
  local why = code in ::errorSentences ? ::errorSentences[code] : "something went wrong"
  if (code == IXV2_ERROR_SPACE)
    why += ": " + roomText(need, freeBytes())
  else if (code == IXV2_ERROR_ACCESS_RIGHTS || code == IXV2_ERROR_DISK) {
    local desc = getErrorDesc(::gameFolder, ::gameProject)
    local end = desc.indexof("\n")
    desc = (end == null ? desc : desc.slice(0, end)).strip()
    if (desc != "")
      why += " (" + desc + ")"
  }
  return format("The %s failed: %s (error %d).", ::actionNames[action], why, code)
}

// The free bytes of the volume the game goes to: the folder's, or that of its nearest folder that exists.
::freeBytes <- function() {
  local folder = ::gameFolder
  while (folder != "" && folder != "/" && !fileExists(folder))
    folder = getFolder(folder)
  return getFreeDisk(folder == "" ? "/" : folder)
}

::roomText <- function(need, free) {
  return (need > 0 ? sizeText(need) + " more needed, " : "") + sizeText(free) + " free"
}

// Whether NEED bytes fit on the game's volume; when not, says so and the action does not start.
::roomFor <- function(action, need) {
  local free = freeBytes()
  if (need <= free)
    return true
  finish()
  problem(format("There is not enough free disk space for the %s: %s needed, %s free.", ::actionNames[action],
                 sizeText(need), sizeText(free)))
  return false
}

::htmlEscape <- function(text) {
  local out = ""
  foreach (c in text) {
    if (c == '&')
      out += "&amp;"
    else if (c == '<')
      out += "&lt;"
    else if (c == '>')
      out += "&gt;"
    else if (c == '"')
      out += "&quot;"
    else
      out += c.tochar()
  }
  return out
}

// What a check found, in words: "1 game file is missing and 2 are damaged". NAMES adds the files, when
// there are three at most: "... missing (readme.txt) and 2 are damaged (data/a.bin, play.sh)".
::wrongText <- function(names) {
  local w = game.wrong
  if (w == null || w.missing.len() + w.damaged.len() == 0)
    return "Some game files are missing or damaged"
  names = names && w.missing.len() + w.damaged.len() <= 3
  local part = function(list, what, first) {
    local n = list.len()
    local text = first ? format("%d game %s %s %s", n, n == 1 ? "file" : "files", n == 1 ? "is" : "are", what) :
                         format("%d %s %s", n, n == 1 ? "is" : "are", what)
    if (names)
      text += " (" + ", ".join(list) + ")"
    return text
  }
  local parts = []
  if (w.missing.len() > 0)
    parts.append(part(w.missing, "missing", true))
  if (w.damaged.len() > 0)
    parts.append(part(w.damaged, "damaged", parts.len() == 0))
  return parts.len() == 1 ? parts[0] : parts[0] + " and " + parts[1]
}

// The files the last check found wrong, from the package status file the launcher writes at its end
// (each file's path and status; status 3: to fetch): missing when not on the disk, else damaged. Null
// when the status file cannot be read.
::readWrongFiles <- function() {
  local lines = loadTextFile(::gameFolder + "/content/" + ::gameProject + ".blk")
  if (lines == null)
    return null
  local found = {missing = [], damaged = []}
  local path = null
  foreach (raw in lines) {
    local line = raw.strip()
    if (line.indexof("path:t=") == 0)
      path = blkText(line.slice(7))
    else if (line.indexof("status:i=") == 0 && path != null) {
      if (line.slice(9).tointeger() == 3)
        found[fileExists(::gameFolder + "/" + path) ? "damaged" : "missing"].append(path)
      path = null
    }
  }
  return found
}

// A quoted text value of a BLK text file: "..." or '...', "~" escaping the next character.
::blkText <- function(quoted) {
  if (quoted.len() < 2)
    return quoted
  local text = ""
  local escape = {t = "\t", r = "\r", n = "\n"}
  for (local i = 1; i < quoted.len() - 1; i++) {
    local c = quoted.slice(i, i + 1)
    if (c == "~" && i + 1 < quoted.len() - 1) {
      i += 1
      c = quoted.slice(i, i + 1)
      c = c in escape ? escape[c] : c
    }
    text += c
  }
  return text
}

// ---- the page

::shownState <- ""
// The state line the line under it belongs to: a notice or a progress line goes when its state ends (the
// next render of another state clears it), so that no notice outlives what it told of.
::lineOwner <- ""

// A notice under the state line: what just happened in the state shown now. A problem is drawn as one.
::notice <- function(text, kind = "") {
  setText("progressline", text)
  setAttribute("progressline", "class", kind)
  ::lineOwner = ::shownState
  if (text != "")
    debug("Page: " + text)
}

::problem <- function(text) {
  notice(text, "problem")
}

// A line of progress under the state line (not logged).
::progressText <- function(text) {
  setText("progressline", text)
  setAttribute("progressline", "class", "")
  ::lineOwner = ::shownState
}

::setBar <- function(percent) {
  setStyleAttribute("bar", "width", percent + "%")
}

::busyTexts <- {install = "Installing\u2026", update = "Updating\u2026", repair = "Repairing\u2026",
  check = "Checking files\u2026", remove = "Removing\u2026"}

// The primary action for the game's state: [label, action], or null while the state is not known.
::primaryAction <- function() {
  if (game.installed == null)
    return null
  if (!game.installed)
    return game.partial ? ["Continue", "install"] : ["Install", "install"]
  if (game.cutFrom != "")
    return ["Continue", "finish"]
  if (game.broken)
    return ["Repair", "repair"]
  if (game.update)
    return ["Update", "update"]
  return ["Play", "play"]
}

::gameText <- function() {
  if (game.installed == null)
    return "Looking at the game\u2026"
  if (!game.installed)
    return game.partial ? "The install is incomplete" : "Not installed"
  if (game.cutFrom != "")
    return "The update to " + game.version + " is unfinished"
  if (game.broken)
    return wrongText(false)
  if (game.update)
    return "Update available: " + game.offered
  return game.version != "" ? "Installed, version " + game.version : "Installed"
}

::stateText <- function() {
  if (game.busy != null)
    return ::busyTexts[game.busy] + (game.goingOn && game.busy != "check" ? " \u2014 going on where it stopped" : "")
  local text = gameText()
  if (master.reachable == false)
    text += " \u2014 the update service cannot be reached; the launcher keeps trying"
  return text
}

// Brings the state line, the buttons and the facts in line with what the page knows.
::render <- function() {
  local busy = game.busy != null
  local primary = primaryAction()
  setText("primary", primary ? primary[0] : "Install")
  foreach (id, on in {primary = !busy && primary != null, gameCheck = !busy && game.installed == true,
                      gameRemove = !busy && removable()})
    on ? enable(id) : disable(id)
  display("cancel", busy && game.busy != "remove")
  local text = stateText()
  setText("gamestate", text)
  setAttribute("gamestate", "class", (game.broken || master.reachable == false) && !busy ? "problem" : "")
  local line = text + " [" + (busy ? "busy" : primary ? primary[0] : "-") + "]"
  if (line != ::shownState) {
    ::shownState = line
    debug("Page: " + line)
    if (::lineOwner != line)
      progressText("")
  }
  local installed = game.cutFrom != "" ? game.cutFrom : game.version
  setText("localversion", game.installed && installed != "" ? installed : "\u2013")
  setText("masterversion", game.offered != "" ? game.offered : "\u2013")
  // While a transfer runs, the size is what it fetches: the figure of the progress line.
  local size = ixpExist(::gameFolder, ::gameProject) ? getPacksFilesSize(::gameFolder, ::gameProject, ["-"]) : 0
  local fetching = busy && game.fetch > 0
  // an offered update: what it fetches, measured before the click
  local offered = !busy && game.update && game.cutFrom == "" && !game.broken && game.updateSize != null &&
                  game.updateSize.version == game.offered
  setText("gamesize", fetching ? sizeText(game.fetch) + " to download" :
                      offered ? sizeText(game.updateSize.bytes) + " to download" : size <= 0 ? "\u2013" :
                      game.installed ? sizeText(size) : sizeText(size) + " to download")
  setHtml("gamefolder", pathHtml(::gameFolder))
  setAttribute("gamefolder", "title", ::gameFolder)
}

// A path that breaks after its separators, never inside a name (not at a hyphen either).
::pathHtml <- function(path) {
  local html = ""
  foreach (part in path.split("/")) {
    if (part == "")
      continue
    if (html != "" || path.slice(0, 1) == "/")
      html += "/<wbr>"
    html += "<span class=\"name\">" + htmlEscape(part) + "</span>"
  }
  return html != "" ? html : htmlEscape(path)
}

// What Remove can take away: an installed game, or what a cut or failed install left behind.
::removable <- function() {
  return game.installed == true || game.partial
}

// Starts an action: the buttons wait for it; ANSWER (the action's own token) tells whether a callback
// still belongs to it.
::begin <- function(action) {
  game.busy = action
  game.token += 1
  game.fetch = 0
  game.fresh = 0
  notice("")
  setBar(0)
  render()
  local token = game.token
  return function() { return token == game.token && game.busy == action }
}

::finish <- function() {
  game.busy = null
  game.goingOn = false
  game.fetch = 0
  game.fresh = 0
  setBar(0)
  render()
}

// ---- what the master says

// Every answer of the master, and every question it left unanswered (ROUND: the round it was asked in).
::masterAnswered <- function() {
  local was = master.reachable
  master.reachable = true
  master.backoff = 2
  if (was == false) {
    debug("Page: the update service answers again")
    render()
    askAgain()
  }
}

::masterSilent <- function(round) {
  if (master.reachable == true && round != master.round)
    return // an earlier question: a later one was answered
  if (master.failedRound == round)
    return
  master.failedRound = round
  local was = master.reachable
  master.reachable = false
  master.wait = master.backoff
  master.backoff = master.backoff * 2 > 20 ? 20 : master.backoff * 2
  debug(format("Page: the update service cannot be reached; asking again in %d s", master.wait * 3))
  if (was != false)
    render()
}

// What the master's silence left unasked: the CDN configuration, the news, the offered version.
::askAgain <- function() {
  if (!("ixpmaster" in ::demo))
    return
  master.round += 1
  if (!master.cdn)
    askCdn()
  if (!master.news)
    askNews()
  askMaster()
}

::askCdn <- function() {
  // The package master tells the downloader its trackers and web seeds (the CDN configuration).
  setupCDN("cdn", ::gameProject, "", function(cfg) {
    master.cdn = true
    debug("CDN offers " + cfg.len() + " entries")
    return null
  })
}

::askNews <- function() {
  local round = master.round
  getGameNews(::demo.ixpmaster + "/launcher/news.txt", function(body) {
    if (body == null)
      masterSilent(round)
    else
      masterAnswered()
    showNews(body)
  })
}

// The offered version (shown as the master gives it), then whether the installed one differs from it.
::askMaster <- function() {
  if (!("ixpmaster" in ::demo))
    return
  local url = ::demo.ixpmaster + "/ixitem/get_version.php?proj=" + ::gameProject
  local round = master.round
  local offered = function(body) {
    // null: the master did not answer
    if (body == null) {
      debug("Page: the master's version could not be fetched")
      masterSilent(round)
      return
    }
    masterAnswered()
    game.offered = body.strip()
    render()
    debug("Page: the master offers " + game.offered)
  }
  getGameNews(url, function(body) {
    offered(body)
    if (game.installed == true)
      checkVersion(url, offered)
  })
}

// One version check at a time: the session refuses a second one while the first runs, which would read
// as "no update". A check asked for meanwhile runs when the first has answered.
::versionCheck <- {running = false, again = false, tidy = false}

::checkVersion <- function(url, offered) {
  if (versionCheck.running) {
    versionCheck.again = true
    return
  }
  versionCheck.running = true
  checkGameVersion(::gameFolder, ::gameProject, "", function(update) {
    versionCheck.running = false
    // a Remove while the check ran left the package file to it (the check reads it at its answer)
    if (versionCheck.tidy) {
      versionCheck.tidy = false
      if (game.installed == false && game.busy == null)
        removeOwnFiles()
    }
    // a game gone from its folder is no update: the next look finds it gone
    game.update = update == true && game.installed == true && inFolder()
    game.version = getLocalGameVersion(::gameFolder, ::gameProject)
    render()
    if (game.update)
      measureUpdate()
    if (versionCheck.again) {
      versionCheck.again = false
      checkVersion(url, offered)
    }
    // the master changed its offer between the two questions: its new version is asked once more
    else if (game.update && game.offered == game.version)
      getGameNews(url, offered)
  }, 0)
}

// The size of the offered update before it starts: the master's package file is fetched into a folder of
// the launcher's own beside its working folder (never the game's, which keeps the installed package), and its
// files are compared with the installed package's: a file the installed one lacks, or holds with other
// bytes, is fetched whole.
::offeredFolder <- getFolder(getGameDir()) + "/offered"

// The session fetches one package file at a time and refuses a second meanwhile: an action's fetch waits
// for the measure's to end.
::afterMeasure <- []
::measureSince <- 0 // the tick the measure started at: one that never answers gives way after 15 s

::fetchPackage <- function(progress, state, done, error) {
  local fetch = @() updateIxp(::gameFolder, ::gameProject, "", progress, state, done, error)
  if (game.measuring != "")
    ::afterMeasure.append(fetch)
  else
    fetch()
}

::measured <- function() {
  game.measuring = ""
  local waiting = ::afterMeasure
  ::afterMeasure = []
  foreach (fetch in waiting)
    fetch()
}

::measureUpdate <- function() {
  if (game.busy != null || game.measuring != "" || game.updateSize != null && game.updateSize.version == game.offered)
    return
  game.measuring = game.offered
  ::measureSince = game.ticks
  local folder = ::offeredFolder
  local fail = function(code) {
    debug(format("Page: the update's size is not known (error %d)", code))
    measured()
  }
  updateIxp(folder, ::gameProject, "", null, null, function() {
    bdecodeFile(folder + "/" + ::gameProject + ".ixp", function(offered) {
      bdecodeFile(::gameFolder + "/" + ::gameProject + ".ixp", function(installed) {
        measured()
        local version = "ixp" in offered && "version" in offered.ixp ? offered.ixp.version : ""
        local bytes = changedBytes(packageFiles(offered), packageFiles(installed))
        if (version == "" || bytes < 0) {
          fail(IXV2_ERROR_IXP)
          return
        }
        game.updateSize = {version = version, bytes = bytes}
        debug("Page: the update to " + version + " fetches " + sizeText(bytes))
        render()
      })
    })
  }, fail)
}

// A package's files as path -> [length, hash] (the hash as text), from its bdecoded table; null when it
// has none. Padding entries carry no hash and are left out.
::packageFiles <- function(t) {
  if (!("info" in t) || !("files" in t.info))
    return null
  local files = {}
  foreach (f in t.info.files) {
    if (!("sha1" in f) || !("path" in f) || !("length" in f))
      continue
    files["/".join(f.path)] <- [f.length, bytesText(f.sha1)]
  }
  return files
}

// Bytes the bdecoder gave as a text or, when they hold a zero byte, as a blob: as comparable text.
::bytesText <- function(v) {
  if (typeof v != "blob")
    return v.tostring()
  local text = ""
  for (local i = 0; i < v.len(); i++)
    text += format("%02x", v[i] & 255)
  return text
}

// What going from the files of INSTALLED to those of OFFERED fetches: -1 when either is not known.
::changedBytes <- function(offered, installed) {
  if (offered == null || installed == null)
    return -1
  local bytes = 0
  foreach (path, f in offered)
    if (!(path in installed) || installed[path][0] != f[0] || installed[path][1] != f[1])
      bytes += f[0]
  return bytes
}

// News: one item a line, "headline|text".
::showNews <- function(body) {
  if (body == null) {
    if (!master.news) {
      setHtml("news", "<p class=\"quiet\">The news could not be fetched from the package master.</p>")
      debug("Page: no news, the master did not answer")
    }
    return
  }
  master.news = true
  local html = ""
  foreach (raw in body.split("\n")) {
    local line = raw.strip()
    if (line == "")
      continue
    local bar = line.indexof("|")
    local head = bar == null ? line : line.slice(0, bar)
    local text = bar == null ? "" : line.slice(bar + 1)
    html += "<div class=\"item\"><div class=\"headline\">" + htmlEscape(head.strip()) + "</div>"
    if (text.strip() != "")
      html += "<div class=\"text\">" + htmlEscape(text.strip()) + "</div>"
    html += "</div>"
  }
  setHtml("news", html != "" ? html : "<p class=\"quiet\">No news today.</p>")
  debug("Page: news shown")
}

// ---- what is on the disk

// Whether any file of the game is in its folder: package, resume and status files do not count.
::gameFilesIn <- function(folder, depth) {
  local files = findAllFiles(folder + "/*")
  local skip = function(name) {
    return name.slice(0, 1) == "." || name == "content" || name.indexof(".ixp") != null
  }
  foreach (f in files)
    if (!skip(f))
      return true
  if (depth <= 0)
    return false
  foreach (d in findAllDirs(folder + "/*"))
    if (!skip(d) && files.indexof(d) == null && gameFilesIn(folder + "/" + d, depth - 1))
      return true
  return false
}

// The list of files a download or an update still has to fetch: the downloader removes it when the
// transfer has finished, so a list left behind is a transfer that was cut (a kill, a crash, a cancel).
::unfinishedList <- function() {
  return ::gameFolder + "/" + ::gameProject + ".ixp.update"
}

// The version a cut update started from: the previous package file stays beside the new one, and the list of
// files still to fetch tells that the transfer to the new one did not finish. "" when no update was cut.
::cutUpdateFrom <- function() {
  if (!fileExists(unfinishedList()) || !ixpExist(::gameFolder, ::gameProject))
    return ""
  local from = getLocalGameVersion(::gameFolder, ::gameProject + "_old")
  return from != getLocalGameVersion(::gameFolder, ::gameProject) ? from : ""
}

// Reads from the disk whether an update was cut: the game stays installed at the version it came from, and
// Continue fetches what the new version still lacks.
::lookForCutUpdate <- function() {
  game.cutFrom = gameFilesIn(::gameFolder, 4) ? cutUpdateFrom() : ""
  if (game.cutFrom == "")
    return false
  game.installed = true
  game.broken = false
  game.partial = false
  game.update = false
  game.version = getLocalGameVersion(::gameFolder, ::gameProject)
  return true
}

// A check without a button: learns at start whether the game is installed and whole. What a cut install
// left is no damage: the install is incomplete, and Continue goes on with it; a cut update is unfinished.
::lookAtGame <- function() {
  local files = gameFilesIn(::gameFolder, 4)
  if (lookForCutUpdate()) {
    if (!goOn())
      render()
    return
  }
  if (!ixpExist(::gameFolder, ::gameProject) || !files || fileExists(unfinishedList())) {
    game.installed = false
    game.broken = false
    game.partial = files && ixpExist(::gameFolder, ::gameProject)
    if (!goOn())
      render()
    return
  }
  runCheck(true)
}

// ---- quit during an action

// A quit while an install, an update or a repair runs leaves a note (beside the launcher's working folder,
// never in the game's): the next start goes on with it. A kill or a crash leaves none, and the page waits
// for Continue then.
::goOnNote <- getFolder(getGameDir()) + "/" + ::gameProject + ".going-on"
::goOnAction <- null // what the note of the last run named, until the start has looked at the game

::readGoOnNote <- function() {
  if (!fileExists(::goOnNote))
    return
  local lines = loadTextFile(::goOnNote)
  if (!removeFile(::goOnNote))
    debug("Page: " + ::goOnNote + " could not be removed")
  if (lines != null && lines.len() >= 2 && lines[0] == ::gameFolder && lines[1] in ::actionNames)
    ::goOnAction = lines[1]
}

::writeGoOnNote <- function() {
  local action = game.busy
  if (action != "install" && action != "update" && action != "repair")
    return
  if (!saveFile(::goOnNote, ::gameFolder + "\n" + action + "\n"))
    debug("Page: " + ::goOnNote + " could not be written: the " + ::actionNames[action] + " waits for Continue")
}

// Once the start knows the game's state (true when an action goes on): the action the last run was quit in goes on, from what is on the
// disk. An update whose package file was already the new one goes on as a download (it fetches what the
// files lack); one quit before that starts again.
::goOn <- function() {
  local action = ::goOnAction
  ::goOnAction = null
  if (action == null || game.busy != null)
    return false
  local switched = cutUpdateFrom() != "" ||
                   getLocalGameVersion(::gameFolder, ::gameProject + "_old") != "" &&
                   getLocalGameVersion(::gameFolder, ::gameProject + "_old") != getLocalGameVersion(::gameFolder, ::gameProject)
  if (!game.installed && action == "install" && (game.partial || ixpExist(::gameFolder, ::gameProject)))
    action = "install"
  else if (game.installed && action == "update")
    action = switched ? "finish" : "update"
  else if (game.installed && action == "repair" && game.broken)
    action = "repair"
  else
    return false // done after all, or the disk tells another story: the page shows what it found
  debug("Page: the " + ::actionNames[action == "finish" ? "update" : action] + " stopped by the quit goes on")
  game.goingOn = true
  if (action == "finish")
    install("update")
  else if (action == "update")
    update()
  else
    install(action)
  return true
}

::runCheck <- function(quiet) {
  local mine = begin("check")
  // OK: every file is whole; else the check found files missing or damaged, or no game in the folder.
  local checked = function(ok) {
    if (!mine())
      return
    // A folder gone with its package file reads as at the start: not installed.
    if (!ok && !ixpExist(::gameFolder, ::gameProject) && !gameFilesIn(::gameFolder, 4)) {
      game.installed = false
      game.broken = false
      game.partial = false
      game.cutFrom = ""
      finish()
      notice("The game's files are gone from its folder: install it again.")
      return
    }
    game.installed = true
    game.broken = !ok
    game.version = getLocalGameVersion(::gameFolder, ::gameProject)
    // without its package file the check knows no file: the status file left is an earlier one
    game.wrong = ok || !ixpExist(::gameFolder, ::gameProject) ? null : readWrongFiles()
    local cut = game.cutFrom != ""
    // every file whole: nothing is left of the cut update, and its list would read as one at the next start
    if (ok && cut && !removeFile(unfinishedList()))
      debug("Page: " + unfinishedList() + " could not be removed")
    if (ok)
      game.cutFrom = ""
    finish()
    if (ok)
      notice(quiet ? "" : cut ? "All game files are fine: the game is updated to " + game.version + "." :
                                "All game files are fine.")
    else if (cut)
      notice("The update to " + game.version + " is unfinished: Continue fetches what is missing.")
    else
      problem(wrongText(true) + ": repair the game.")
    askMaster()
    goOn()
  }
  checkFilesFast(::gameFolder, ::gameProject,
    function(percent) {
      if (mine())
        progressText(format("Checking files\u2026 %d %%", percent))
    },
    checked, @() checked(false))
}

// ---- actions

// The downloader's notice that no source has delivered for a while: the download goes on.
::NO_SOURCE_NOTICE <- 8

// Why no source delivers, as far as the downloader knows: the clock matters only to a refused certificate.
::noSourceText <- function(action) {
  local why = getErrorDesc(::gameFolder, ::gameProject)
  local cause = why.contains("piece hash") ? "the download server sends damaged files" :
                why.contains("certificate") ? "the download server's certificate is refused: check the computer's clock" :
                "the download server does not answer"
  return "No source delivers the game's files just now: " + cause + "; the " + ::actionNames[action] + " goes on trying."
}

::transferCallbacks <- function(mine, action) {
  local phase = IXV2_STATE_UNKNOWN
  local stalledAt = -1 // bytes on disk when no source delivered; -1 while they come
  local fetched = 0
  local rest = -1 // bytes still wanted at the last report; -1 before the first
  return {
    progress = function(percent) {
      if (mine() && (phase == IXV2_STATE_CHECKING || phase == IXV2_STATE_PREPARING))
        progressText(format("Checking files\u2026 %d %%", percent))
    },
    state = function(state) {
      if (!mine())
        return
      phase = state
      if (state == IXV2_STATE_DOWNLOADING_IXP)
        progressText("Fetching the game's package file\u2026")
      else if (state == IXV2_STATE_DOWNLOADING)
        progressText("Downloading\u2026")
      else if (state == IXV2_STATE_DONE || state == IXV2_STATE_SEEDING)
        progressText("Finishing\u2026")
    },
    status = function(t) {
      if (!mine() || phase != IXV2_STATE_DOWNLOADING)
        return
      local total = fetchBytes(t)
      fetched = "fetched" in t ? t.fetched : tableBytes(t, "downloaded")
      rest = tableBytes(t, "rest")
      local shown = game.fetch
      game.fetch = total
      if (sizeText(shown) != sizeText(total))
        render()
      setBar(total > 0 ? (fetchedBytes(t, total) * 100 / total).tointeger() : 0)
      // The no-source notice stays until bytes come again.
      if (stalledAt >= 0 && fetched <= stalledAt)
        return
      stalledAt = -1
      progressText(downloadText(t))
    },
    done = function() {
      if (!mine())
        return
      game.installed = true
      game.broken = false
      game.partial = false
      game.update = false
      game.cutFrom = ""
      game.version = getLocalGameVersion(::gameFolder, ::gameProject)
      finish()
      notice(action == "update" ? "The game is updated to " + game.version + "." :
             action == "repair" ? "The game is repaired." : "The game is installed.")
      askMaster()
    },
    error = function(code) {
      if (!mine())
        return
      if (code == ::NO_SOURCE_NOTICE) {
        stalledAt = fetched
        notice(noSourceText(action))
        return
      }
      if (action == "install")
        game.partial = gameFilesIn(::gameFolder, 4)
      else if (action == "update")
        lookForCutUpdate()
      // what was still to come: the last report's rest, else what the action set out to fetch
      local need = rest >= 0 ? rest : game.fetch
      finish()
      problem(failureText(action, code, need))
    }
  }
}

::install <- function(action) {
  local mine = begin(action)
  local cb = transferCallbacks(mine, action)
  local download = function() {
    if (!mine())
      return
    // A first install writes the whole game: it starts only when the volume holds it. A continued
    // install or a repair writes what is missing, which only the downloader finds out.
    if (action == "install" && !gameFilesIn(::gameFolder, 4)) {
      local size = getPacksFilesSize(::gameFolder, ::gameProject, ["-"])
      if (!roomFor(action, size))
        return
      game.fresh = size
    }
    downloadFiles(::gameFolder, ::gameProject, cb.progress, cb.state, cb.done, cb.error, cb.status, null)
  }
  // Without its package file (gone with the folder) the download has nothing to go by: the master's
  // package comes first, as for an update.
  if (!ixpExist(::gameFolder, ::gameProject) && "ixpmaster" in ::demo)
    fetchPackage(cb.progress, cb.state, download, cb.error)
  else
    download()
}

// An update fetches the current package file from the master, then brings the files to it.
// The files are brought to the new package in place: the volume must hold what the game grows by.
::update <- function() {
  local mine = begin("update")
  local cb = transferCallbacks(mine, "update")
  local before = getPacksFilesSize(::gameFolder, ::gameProject, ["-"])
  fetchPackage(cb.progress, cb.state, function() {
    if (!mine())
      return
    local grows = getPacksFilesSize(::gameFolder, ::gameProject, ["-"]) - before
    if (grows <= 0 || roomFor("update", grows))
      updateGameVersion(::gameFolder, ::gameProject, cb)
  }, cb.error)
}

::play <- function() {
  // The demo game is a shell script; its package keeps no file modes, so the shell runs it. The shell
  // starts without it too: the page would say the game starts, and nothing would.
  local program = ::gameFolder + "/play.sh"
  if (!fileExists(program)) {
    game.broken = true
    game.wrong = {missing = ["play.sh"], damaged = []}
    render()
    notice("The game's program is missing: repair the game.")
    return
  }
  local args = "\"" + program + "\""
  if (::playLog != "")
    args += " \"" + ::playLog + "\""
  if (shellExecute("/bin/sh", args, ::gameFolder, 0))
    notice("Skarnhold is starting.")
  else
    notice("The game could not be started.")
}

::onPrimary <- function() {
  local primary = primaryAction()
  if (game.busy != null || primary == null)
    return
  local action = primary[1]
  if (action == "install" || action == "repair")
    install(action)
  else if (action == "update")
    update()
  else if (action == "finish")
    install("update") // the new package file is there: the download fetches what its files still lack
  else
    play()
}

::onGameCheck <- function() {
  if (game.busy != null)
    return
  runCheck(false)
}

::onGameRemove <- function() {
  if (game.busy != null || !removable())
    return
  // The files are gone at once and take a whole download to come back: a stray click must not do it.
  if (!questMessage("Remove the game's files from " + ::gameFolder + "?", "")) {
    notice("The game is kept.")
    return
  }
  if (game.busy != null) // an action begun while the question was open
    return
  local mine = begin("remove")
  local removed = function() {
    removeOwnFiles()
    game.installed = false
    game.broken = false
    game.partial = false
    game.update = false
    game.cutFrom = ""
    game.version = ""
    finish()
    notice("The game is removed.")
  }
  local uninstall = function() {
    if (mine())
      uninstallFiles(mine, removed)
  }
  // Without its package file the downloader knows no file to remove. Nothing left in the folder is a
  // removal that has nothing to do; files that are left are named by the master's package file.
  if (!ixpExist(::gameFolder, ::gameProject)) {
    if (!gameFilesIn(::gameFolder, 4))
      removed()
    else if ("ixpmaster" in ::demo)
      fetchPackage(null, null, uninstall, function(code) {
        if (!mine())
          return
        game.broken = true
        game.wrong = null
        finish()
        problem(failureText("remove", code))
      })
    else {
      game.broken = true
      game.wrong = null
      finish()
      problem(failureText("remove", IXV2_ERROR_IXP))
    }
    return
  }
  uninstall()
}

::uninstallFiles <- function(mine, removed) {
  uninstallGame(::gameFolder, ::gameProject, function(percent) {
      if (mine())
        progressText(format("Removing files\u2026 %d %%", percent))
    },
    function() {
      if (mine())
        removed()
    },
    function(code) {
      if (!mine())
        return
      // the package file went while the removal started: nothing of the game is left
      if (!ixpExist(::gameFolder, ::gameProject) && !gameFilesIn(::gameFolder, 4)) {
        removed()
        return
      }
      game.broken = true
      game.wrong = null
      finish()
      problem(failureText("remove", code))
    })
}

// The launcher's own files in the game's folder: the package file, the previous one, the resume data, the
// list of files still to fetch and the files' status. Removed with the game, so that nothing of it stays behind.
::removeOwnFiles <- function() {
  local ixp = ::gameFolder + "/" + ::gameProject
  local status = ::gameFolder + "/content/" + ::gameProject + ".blk"
  local files = [ixp + ".ixp.resume", ixp + ".ixp.update", ixp + "_old.ixp", status]
  if (versionCheck.running)
    versionCheck.tidy = true
  else
    files.append(ixp + ".ixp")
  foreach (f in files)
    if (fileExists(f) && !removeFile(f))
      debug("Page: " + f + " could not be removed")
  // the status file's folder is the launcher's too, once nothing else is in it
  local content = ::gameFolder + "/content"
  if (fileExists(content) && findAllFiles(content + "/*").len() == 0 && !removeFile(content))
    debug("Page: " + content + " could not be removed")
}

::onCancel <- function() {
  local action = game.busy
  if (action == null || action == "remove")
    return
  game.token += 1
  stopDownload(::gameFolder, ::gameProject)
  // An install goes on where it stopped when started again; a cut repair leaves the files as they were.
  if (action == "install") {
    game.installed = false
    game.partial = gameFilesIn(::gameFolder, 4) && ixpExist(::gameFolder, ::gameProject)
  }
  else if (action == "repair") {
    game.broken = true
    game.wrong = null // some may be whole now
  }
  else if (action == "update")
    lookForCutUpdate()
  finish()
  notice("The " + ::actionNames[action] + " was cancelled.")
}

// The Quit button takes the road of the menu's Quit (Ctrl+Q): a running transfer goes on at the next
// start, so there is nothing to ask.
::onQuit <- function() {
  exit()
}

// ---- the launcher's calls

::onWindowCreated <- function() {
  setCaption("Skarnhold")
}

::onInitComplete <- function() {
  debug("Page: Ready")
  render()
  if ("ixpmaster" in ::demo) {
    overrideIxpmaster(::demo.ixpmaster)
    askCdn()
    askNews()
  }
  else
    setHtml("news", "<p class=\"quiet\">No package master is set: no news.</p>")
  askMaster()
  readGoOnNote()
  lookAtGame()
}

// Whether the installed game is still in its folder. A folder deleted or emptied by hand is checked quietly
// (the check tells gone from damaged), so that the master's answer is never read as an update of a game
// that is not there. A game a check found damaged is left to Repair.
::inFolder <- function() {
  return game.installed != true || game.broken || ixpExist(::gameFolder, ::gameProject) && gameFilesIn(::gameFolder, 4)
}

::stillInstalled <- function() {
  if (inFolder())
    return true
  runCheck(true)
  return false
}

// Every 30 s an idle page looks at the game's folder and asks the master again, so that a new version shows
// without a click; a master that did not answer is asked again when its back-off has passed.
::on3SecTick <- function() {
  game.ticks += 1
  if (game.measuring != "" && game.ticks - ::measureSince >= 5) {
    debug("Page: the update's size is not known (the master's package did not come)")
    measured()
  }
  if (game.ticks % 10 == 0 && game.busy == null && !stillInstalled())
    return
  if (master.reachable == false) {
    master.wait -= 1
    if (master.wait <= 0) {
      master.wait = master.backoff
      askAgain()
    }
  }
  else if (game.ticks % 10 == 0 && game.busy == null)
    askMaster()
}

::onApplicationExit <- function() {
  writeGoOnNote()
  return true
}
