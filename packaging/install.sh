#!/bin/sh
# Installs the Quarnel Launcher for the current user, from the folder this
# script is in, or removes it.
#
# usage: install.sh [--dir DIR]                      install (default DIR: ~/.local/opt/quarnel-launcher)
#        install.sh --uninstall [--purge] [--dir DIR]  remove; --purge also removes the game client and settings
#
# The folder is copied whole to DIR and stays owned by the user, so the
# launcher can replace it when it updates itself. The desktop entry and the
# icons go to the user's XDG data folder ($XDG_DATA_HOME, default
# ~/.local/share); a link to the program goes to ~/.local/bin.
set -eu

APP_ID=net.quarnel.launcher
here=$(cd "$(dirname "$0")" && pwd -P)
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
dir=$HOME/.local/opt/quarnel-launcher
action=install
purge=no

while [ $# -gt 0 ]; do
  case $1 in
    --uninstall) action=uninstall ;;
    --purge) purge=yes ;;
    --dir) [ $# -ge 2 ] || { echo "install.sh: --dir needs a folder" >&2; exit 2; }; dir=$2; shift ;;
    --help|-h) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "install.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done
case $dir in /*) ;; *) dir=$(pwd -P)/$dir ;; esac

apps=$data_home/applications
icons=$data_home/icons/hicolor
metainfo=$data_home/metainfo
bin_link=$HOME/.local/bin/quarnel-launcher

refresh_desktop() {
  # Menus pick up changes without these too, only later; failures do not matter.
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$apps" 2>/dev/null || true
  command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$icons/index.theme" ] &&
    gtk-update-icon-cache -q -t -f "$icons" 2>/dev/null || true
}

remove_registration() {
  rm -f "$apps/$APP_ID.desktop" "$metainfo/$APP_ID.metainfo.xml"
  for icon in "$icons"/*/apps/$APP_ID.png "$icons"/*/apps/$APP_ID.svg; do
    [ -e "$icon" ] && rm -f "$icon"
  done
  # Only our own link.
  if [ -L "$bin_link" ] && [ "$(readlink "$bin_link")" = "$dir/quarnel-launcher" ]; then
    rm -f "$bin_link"
  fi
}

# Only ever delete a folder that is a launcher installation.
is_launcher_dir() { [ -f "$1/quarnel-launcher" ] && [ -f "$1/install.sh" ]; }

if [ "$action" = uninstall ]; then
  remove_registration
  refresh_desktop
  if [ -e "$dir" ] && ! is_launcher_dir "$dir"; then
    echo "install.sh: $dir does not hold the Quarnel Launcher; left as it is" >&2
    exit 1
  fi
  rm -rf "$dir"
  echo "Removed the Quarnel Launcher from $dir."
  if [ "$purge" = yes ]; then
    rm -rf "${data_home:?}/Quarnel" "${data_home:?}/$APP_ID"
    echo "Removed the game client ($data_home/Quarnel) and the settings ($data_home/$APP_ID)."
  else
    echo "Kept the game client ($data_home/Quarnel) and the settings ($data_home/$APP_ID); --purge removes them."
  fi
  exit 0
fi

if [ ! -x "$here/quarnel-launcher" ]; then
  echo "install.sh: $here has no quarnel-launcher; run the install.sh of an unpacked release" >&2
  exit 1
fi

# The system libraries the launcher needs, by the name of the Debian package
# that ships each (Debian 12 names).
package_for() {
  case $1 in
    libwebkit2gtk-4.1.so.*) echo libwebkit2gtk-4.1-0 ;;
    libjavascriptcoregtk-4.1.so.*) echo libjavascriptcoregtk-4.1-0 ;;
    libsoup-3.0.so.*) echo libsoup-3.0-0 ;;
    libgtk-3.so.* | libgdk-3.so.*) echo libgtk-3-0 ;;
    libcurl.so.*) echo libcurl4 ;;
    libsodium.so.*) echo libsodium23 ;;
    libarchive.so.*) echo libarchive13 ;;
    libbrotlienc.so.* | libbrotlidec.so.* | libbrotlicommon.so.*) echo libbrotli1 ;;
    libfmt.so.*) echo libfmt9 ;;
    libzstd.so.*) echo libzstd1 ;;
    liblzma.so.*) echo liblzma5 ;;
    libbz2.so.*) echo libbz2-1.0 ;;
    libz.so.*) echo zlib1g ;;
    libssl.so.* | libcrypto.so.*) echo libssl3 ;;
    *) return 1 ;;
  esac
}

missing=$(ldd "$here/quarnel-launcher" 2>/dev/null | awk '/=> not found/ { print $1 }' | sort -u)
if [ -n "$missing" ]; then
  packages="" unknown=""
  for lib in $missing; do
    if p=$(package_for "$lib"); then
      case " $packages " in *" $p "*) ;; *) packages="$packages $p" ;; esac
    else
      unknown="$unknown $lib"
    fi
  done
  echo "The Quarnel Launcher needs system libraries that are missing:" $missing >&2  # unquoted: the names on one line
  [ -n "$packages" ] && echo "Install them with:  sudo apt-get install$packages" >&2
  [ -n "$unknown" ] && echo "No known package provides:$unknown" >&2
  echo "Then run install.sh again." >&2
  exit 1
fi

# Copy beside the destination and swap, so a failed copy leaves the previous
# launcher in place.
if [ "$here" != "$(cd "$dir" 2>/dev/null && pwd -P)" ]; then
  if [ -e "$dir" ] && ! is_launcher_dir "$dir" && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    echo "install.sh: $dir exists and is not a launcher installation; choose another --dir" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$dir")"
  staging=$dir.new.$$
  rm -rf "$staging"
  cp -R "$here" "$staging"
  rm -rf "$dir"
  mv "$staging" "$dir"
fi

remove_registration
mkdir -p "$apps" "$metainfo" "$(dirname "$bin_link")"
# The menu entry starts this folder's program by its full path.
quoted=$(printf '%s' "$dir/quarnel-launcher" | sed 's/[\\"`$]/\\&/g')
sed -e "s|^Exec=.*|Exec=\"$quoted\"|" -e "/^Exec=/a TryExec=$dir/quarnel-launcher" \
  "$dir/share/applications/$APP_ID.desktop" >"$apps/$APP_ID.desktop"
cp "$dir/share/metainfo/$APP_ID.metainfo.xml" "$metainfo/"
for icon in "$dir"/share/icons/hicolor/*/apps/*; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  mkdir -p "$icons/$size/apps"
  cp "$icon" "$icons/$size/apps/"
done
[ -e "$bin_link" ] || ln -s "$dir/quarnel-launcher" "$bin_link"
refresh_desktop

echo "Installed $("$dir/quarnel-launcher" --version) in $dir."
echo "Start it from the application menu (Quarnel Launcher) or with $bin_link."
