# The crash reporter beside the launcher, where the launcher looks for it: a regular executable that neither
# group nor others may write, else the launcher runs without crash reports.
install -m 0755 "$BIN/crashreporter" "$BUNDLE/Contents/MacOS/raravoro"
