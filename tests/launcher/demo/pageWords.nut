// Checks of the demo page's words and of its answers to a download's callbacks (runs after the page).
local function expect(got, want, what) {
  assert(got == want, what + ": \"" + got + "\", not \"" + want + "\"")
}

foreach (c in [[512.0, "512 B"], [2048.0, "2.0 KiB"], [1363148.0, "1.3 MiB"], [3.5 * 1073741824.0, "3.5 GiB"]])
  expect(sizeText(c[0]), c[1], "size of " + c[0])
foreach (c in [[-1, ""], [0, "about 0 s left"], [59, "about 59 s left"], [61, "about 1 min left"], [150, "about 3 min left"],
               [5400, "about 2 h left"]])
  expect(etaText(c[0]), c[1], "eta " + c[0])
expect(amountText(419430.4, 1363148.0), "0.4 of 1.3 MiB", "amounts in the total's unit")
// Sizes read in three figures at most, in the unit that keeps them below 1000; the line counts what the
// transfer fetches (downloaded and still wanted), not the whole game.
foreach (c in [[1363148.0, "1.3 MiB"], [1258291.2, "1.2 MiB"], [2.299999952316284 * 1048576, "2.3 MiB"], [1048575.0, "1.0 MiB"],
               [1001.6 * 1024, "1.0 MiB"], [1020.0 * 1024, "1.0 MiB"], [980.0 * 1024, "980 KiB"], [384.1 * 1024, "384 KiB"],
               [99.96 * 1024, "100 KiB"], [12.54 * 1024, "12.5 KiB"], [999.0, "999 B"], [1000.0, "1.0 KiB"], [0.0, "0 B"]])
  expect(sizeText(c[0]), c[1], "size of " + c[0])
expect(amountText(12.5 * 1024, 980.0 * 1024), "13 of 980 KiB", "amounts in the total's figures")
expect(downloadText({total = 9.3, total_m = 2, downloaded = 0.5, downloaded_m = 2, rest = 0.8, rest_m = 2, speed = 5.1, speed_m = 2,
  eta = 61}), "Downloading 0.5 of 1.3 MiB \u2014 5.1 MiB/s \u2014 about 1 min left", "transfer table")
expect(downloadText({total = 10.0, total_m = 1, downloaded = 0.0, downloaded_m = 0, rest = 10.0, rest_m = 1, speed = 0.0, speed_m = 0,
  eta = -1}), "Downloading 0.0 of 10.0 KiB", "no rate known")
// The action's own figures are exact bytes: the total is not the cut sum of two cut sizes.
local figures = {total = 1.2, total_m = 2, downloaded = 0.5, downloaded_m = 2, rest = 480.0, rest_m = 1, speed = 9.5, speed_m = 1,
  eta = 120, fetch = 1015808, fetched = 524288, rate = 39936, left = 13}
expect(downloadText(figures), "Downloading 512 of 992 KiB \u2014 39.0 KiB/s \u2014 about 13 s left", "action figures")
figures.left = -1
expect(downloadText(figures), "Downloading 512 of 992 KiB \u2014 39.0 KiB/s", "no time left before the rate settles")
// Every code is a sentence; the ones the page does not know get the general one.
foreach (c in [["install", 2, "The install failed: there is not enough free disk space: 1.3 MiB more needed, 512 KiB free (error 2)."],
               ["remove", 1, "The removal failed: the launcher may not change the game's folder (error 1)."],
               ["repair", 7, "The repair failed: the game's folder is in use by another launcher or downloader: try again when it has finished (error 7)."],
               ["update", 99, "The update failed: something went wrong (error 99)."]])
  expect(failureText(c[0], c[1], 1363148), c[2], "code " + c[1])
// A refused or failed file: the downloader's line (its first line) names the file and why.
foreach (c in [[5, "/g/bin/game: the game's program is running\nmore", "The update failed: reading or writing the game's files failed " +
                "(/g/bin/game: the game's program is running) (error 5)."],
               [1, "/g/d/a.bin could not be removed: no permission", "The update failed: the launcher may not change the game's " +
                "folder (/g/d/a.bin could not be removed: no permission) (error 1)."],
               [5, "", "The update failed: reading or writing the game's files failed (error 5)."]]) {
  ::errorDesc = c[1]
  expect(failureText("update", c[0]), c[2], "reason of code " + c[0])
}
::errorDesc = ""
expect(htmlEscape("<b>\"a\" & b</b>"), "&lt;b&gt;&quot;a&quot; &amp; b&lt;/b&gt;", "news text as text")

// A download: words while it runs, a no-source notice that does not end it, the bytes that come again.
game.installed = false
local cb = transferCallbacks(begin("install"), "install")
expect(page.gamestate, "Installing\u2026", "state while busy")
assert(disabled.primary && disabled.gameCheck && disabled.gameRemove, "buttons wait while busy")
assert(page["cancel.display"], "Cancel shows while busy")
cb.state(IXV2_STATE_CHECKING)
cb.progress(42)
expect(page.progressline, "Checking files\u2026 42 %", "the check's own line")
expect(page["bar.width"], "0%", "the check leaves the bar")
cb.state(IXV2_STATE_DOWNLOADING)
cb.status({total = 9.3, total_m = 2, downloaded = 650.0, downloaded_m = 1, rest = 700.0, rest_m = 1, speed = 50.0, speed_m = 1,
  eta = 14, fetch = 1363148, fetched = 665600, rate = 51200, left = 14})
expect(page["bar.width"], "48%", "the bar shows the download")
expect(page.gamesize, "1.3 MiB to download", "the size beside the line is its total")
// The notice names the cause the downloader knows; the clock only for a refused certificate.
foreach (c in [["no usable source for 15 seconds: every web seed failed or was dropped and no peer has the missing pieces; still trying",
                "the download server does not answer"],
               ["no usable source for 15 seconds: a web seed cannot be used, the TLS certificate of cdn was refused: it has expired " +
                "(certificate has expired); check the computer's clock and network; still trying",
                "the download server's certificate is refused: check the computer's clock"],
               ["no usable source for 15 seconds: the data received failed the piece hash (a source serves damaged files) and no " +
                "other source has the missing pieces; still trying", "the download server sends damaged files"]]) {
  ::errorDesc = c[0]
  cb.error(IXV2_ERROR_NETWORK)
  expect(pageLog.top(), "Page: No source delivers the game's files just now: " + c[1] + "; the install goes on trying.",
    "no-source notice")
}
expect(page.gamestate, "Installing\u2026", "no source yet: still busy")
local notice = page.progressline
cb.status({total = 9.3, total_m = 2, downloaded = 650.0, downloaded_m = 1, rest = 700.0, rest_m = 1, speed = 0.0, speed_m = 0,
  eta = -1, fetch = 1363148, fetched = 665600, rate = 0, left = -1})
expect(page.progressline, notice, "the notice stays while no bytes come")
cb.status({total = 9.3, total_m = 2, downloaded = 700.0, downloaded_m = 1, rest = 650.0, rest_m = 1, speed = 50.0, speed_m = 1,
  eta = 13, fetch = 1363148, fetched = 716800, rate = 51200, left = 13})
expect(page.progressline, "Downloading 0.7 of 1.3 MiB \u2014 50.0 KiB/s \u2014 about 13 s left", "bytes again")
cb.done()
expect(pageLog.top(), "Page: The game is installed.", "done notice")
expect(page.gamestate, "Installed, version 1.0.0", "installed")
expect(page.primary, "Play", "primary after an install")
assert(!disabled.primary && !disabled.gameCheck && !disabled.gameRemove, "buttons free again")

// An answer of an action that was cancelled reaches nothing.
local first = transferCallbacks(begin("update"), "update")
onCancel()
expect(stops, 1, "Cancel stops the project")
expect(pageLog.top(), "Page: The update was cancelled.", "cancel notice")
first.error(IXV2_ERROR_DISK)
expect(pageLog.top(), "Page: The update was cancelled.", "a cancelled action's late error")
first.done()
expect(page.primary, "Play", "a cancelled action's late done")

// Remove asks first. A cut install offers it only when it left game files behind (the package file does
// not count), and No keeps them.
foreach (c in [[["game.ixp"], false], [["game.ixp", "readme.txt"], true]]) {
  ::folderFiles = c[0]
  game.installed = false
  transferCallbacks(begin("install"), "install")
  onCancel()
  expect(disabled.gameRemove, !c[1], "Remove after a cut install leaving " + c[0].len() + " files")
  expect(page.primary, c[1] ? "Continue" : "Install", "primary after a cut install")
  expect(page.gamestate, c[1] ? "The install is incomplete" : "Not installed", "state after a cut install")
}
::answers = [false]
onGameRemove()
expect(questions.top(), "Remove the game's files from /game?", "the question")
expect(pageLog.top(), "Page: The game is kept.", "No keeps the files")
expect(uninstalls.len(), 0, "no uninstall after No")
onGameRemove()
expect(uninstalls.len(), 1, "Yes removes")
uninstalls.top().done()
expect(pageLog.top(), "Page: The game is removed.", "removed")
assert(disabled.gameRemove, "nothing left to remove")
// the launcher's own files go with the game
foreach (f in ["game.ixp.resume", "game.ixp.update", "game_old.ixp", "game.ixp", "content/game.blk"])
  assert(removed.indexof("/game/" + f) != null, f + " stays after Remove")
// A failed install leaves its files removable too; its sentence is drawn as a problem.
::folderFiles = ["game.ixp", "readme.txt"]
transferCallbacks(begin("install"), "install").error(IXV2_ERROR_DISK)
assert(!disabled.gameRemove, "Remove after a failed install")
expect(page["progressline@class"], "problem", "a failure drawn as a problem")
// A full disk later on names what was still to come and what is free.
local full = transferCallbacks(begin("install"), "install")
full.state(IXV2_STATE_DOWNLOADING)
full.status({total = 9.3, total_m = 2, downloaded = 1.0, downloaded_m = 2, rest = 300.0, rest_m = 1, speed = 1.0, speed_m = 2, eta = 1})
::freeDisk = 0
full.error(IXV2_ERROR_SPACE)
expect(pageLog.top(), "Page: The install failed: there is not enough free disk space: 300 KiB more needed, 0 B free (error 2).",
  "full disk")
::freeDisk = 524288

// A first install that does not fit does not start, and says what it needs and what is free.
::folderFiles = ["game.ixp"]
game.installed = false
game.partial = false
render()
onPrimary()
expect(downloads, 0, "no download into a volume too small")
expect(pageLog.top(), "Page: There is not enough free disk space for the install: 1.3 MiB needed, 512 KiB free.", "no room")
expect(page.gamestate, "Not installed", "the state stays")
::freeDisk = 1363148
onPrimary()
expect(downloads, 1, "a download that fits")
expect(page.gamesize, "1.3 MiB to download", "a first install fetches the game's size")
onCancel()

// The update service that does not answer is named in the state line; its answer takes it away.
masterSilent(master.round)
expect(page.gamestate, "Not installed \u2014 the update service cannot be reached; the launcher keeps trying",
  "offline state")
expect(page["gamestate@class"], "problem", "offline drawn as a problem")
expect(master.wait, 2, "first back-off in ticks")
masterSilent(master.round)
expect(master.wait, 2, "one back-off per round")
foreach (want in [4, 8, 16, 20, 20]) {
  master.round += 1
  masterSilent(master.round)
  expect(master.wait, want, "back-off doubling to a minute")
}
::demo.ixpmaster <- "https://master"
::setupCDN <- @(first, project, tag, cb) true
::getGameNews <- @(url, cb) null
::overrideIxpmaster <- @(url) null
masterAnswered()
expect(page.gamestate, "Not installed", "online state")
expect(master.backoff, 2, "the back-off starts again")

// The folder breaks after its separators, its names escaped.
local n = @(name) "<span class=\"name\">" + name + "</span>"
expect(pathHtml("/a b/c&d/e-f"), "/<wbr>" + n("a b") + "/<wbr>" + n("c&amp;d") + "/<wbr>" + n("e-f"), "folder markup")
expect(pathHtml("rel/x"), n("rel") + "/<wbr>" + n("x"), "a relative folder")

// Play starts the game's program; without it the page asks for a repair instead of saying it starts.
game.installed = true
game.broken = false
game.busy = null
render()
expect(page.primary, "Play", "primary when installed")
onPrimary()
expect(started.top(), "/bin/sh \"/game/play.sh\"", "the program started")
expect(pageLog.top(), "Page: Skarnhold is starting.", "starting notice")
::missing["/game/play.sh"] <- true
onPrimary()
expect(started.len(), 1, "nothing started without the program")
expect(pageLog.top(), "Page: The game's program is missing: repair the game.", "missing program notice")
expect(page.primary, "Repair", "primary without the program")

// A check's findings in words: counts always, names when three files at most.
foreach (c in [[[], ["a.bin"], "1 game file is damaged", "1 game file is damaged (a.bin)"],
               [["r.txt"], ["a.bin", "p.sh"], "1 game file is missing and 2 are damaged",
                "1 game file is missing (r.txt) and 2 are damaged (a.bin, p.sh)"],
               [["r.txt", "s.bin"], ["a.bin", "p.sh"], "2 game files are missing and 2 are damaged",
                "2 game files are missing and 2 are damaged"],
               [["r.txt", "s.bin"], [], "2 game files are missing", "2 game files are missing (r.txt, s.bin)"]]) {
  game.wrong = {missing = c[0], damaged = c[1]}
  expect(wrongText(false), c[2], "state line of " + c[2])
  expect(wrongText(true), c[3], "notice of " + c[2])
}
game.wrong = null
expect(wrongText(true), "Some game files are missing or damaged", "nothing known of the files")
// The status file: only files to fetch (status 3) count; one not on the disk is missing.
::statusLines <- ["file{", "  path:t=\"data/a.bin\"", "  size:i64=10", "  status:i=3", "}", "file{", "  path:t=\"ok.txt\"",
                  "  status:i=1", "}", "file{", "  path:t='say \"~~hi~'\".txt'", "  status:i=3", "}"]
::loadTextFile <- @(path) path == "/game/content/game.blk" ? ::statusLines : null
::missing["/game/data/a.bin"] <- true
local found = readWrongFiles()
expect(", ".join(found.missing), "data/a.bin", "missing files")
expect(", ".join(found.damaged), "say \"~hi'\".txt", "damaged files, quoted as the file writes them")
print("demo page words: ok\n")
