#!/usr/bin/env bash
# `make install`: installs the built program for the current user and registers it as the
# handler of "kestrilo:" links, so that opening such a link while the program is not running
# starts it with the link as its argument.
#
#   <prefix>/share/kestrilo/kestrilo   the program (its resource folder: companion host in assets/)
#   <prefix>/bin/kestrilo              a link to it
#   <prefix>/share/icons/hicolor/...   the emblem at 32, 128 and 256 pixels
#   <applications>/kestrilo.desktop    the desktop entry, MimeType x-scheme-handler/kestrilo
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
prefix="${PREFIX:-$HOME/.local}"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
applications="$data_home/applications"

program="$build/bin/kestrilo"
if [[ ! -x "$program" ]]; then
  echo "install: the program is not built (nothing at $program)" >&2
  exit 1
fi

share="$prefix/share/kestrilo"
install -d "$share" "$prefix/bin" "$applications"
install -m 0755 "$program" "$share/kestrilo"
if [[ -d "$build/bin/assets" ]]; then
  rm -rf "$share/assets"
  cp -R "$build/bin/assets" "$share/assets"
fi
ln -sfn "$share/kestrilo" "$prefix/bin/kestrilo"

icons="$root/native/icons"
for entry in "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png"; do
  size="${entry%%:*}"
  install -D -m 0644 "$icons/${entry#*:}" "$prefix/share/icons/hicolor/$size/apps/kestrilo.png"
done

# Exec names the installed program by its full path; %u passes the opened link as one argument.
desktop="$applications/kestrilo.desktop"
exec_path="${share// /\\s}/kestrilo"
cat >"$desktop.tmp" <<ENTRY
[Desktop Entry]
Type=Application
Version=1.0
Name=Kestrilo
Comment=Check HTTP, HTTPS and SOCKS5 proxies
Exec=$exec_path %u
Icon=kestrilo
Terminal=false
Categories=Network;Utility;
MimeType=x-scheme-handler/kestrilo;
StartupWMClass=kestrilo
StartupNotify=true
ENTRY
mv "$desktop.tmp" "$desktop"

# The user's default handler for the scheme: [Default Applications] of mimeapps.list, keeping
# every other line of the file.
mimeapps="$config_home/mimeapps.list"
install -d "$config_home"
touch "$mimeapps"
awk -v key="x-scheme-handler/kestrilo" -v value="kestrilo.desktop" '
  BEGIN { section = ""; done = 0 }
  /^\[.*\]$/ {
    if (section == "[Default Applications]" && !done) { print key "=" value; done = 1 }
    section = $0; print; next
  }
  section == "[Default Applications]" && index($0, key "=") == 1 { if (!done) { print key "=" value; done = 1 } next }
  { print }
  END {
    if (!done) {
      if (section != "[Default Applications]") print "[Default Applications]"
      print key "=" value
    }
  }' "$mimeapps" >"$mimeapps.tmp"
mv "$mimeapps.tmp" "$mimeapps"

if command -v update-desktop-database >/dev/null; then
  update-desktop-database -q "$applications" || true
fi
echo "install: Kestrilo installed in $share; kestrilo: links open it ($desktop)"
