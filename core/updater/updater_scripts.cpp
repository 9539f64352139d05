// The two self-update scripts. The macOS one runs detached under /bin/sh after the
// program has handed it over; the Windows one is written but never started by this build.
#include "core/updater/updater.hpp"

namespace hm {

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

namespace {

// The script's body after its three values. Every expansion stands in double quotes.
// The privileged chain of the read-only case is built at run time (the mount point and
// the staging names carry the script's process id), so the script quotes those paths
// itself with the same rule as sh_quote, and escapes the chain for the AppleScript
// string that carries it; both helpers set REPLY instead of printing, so no command
// substitution strips a trailing line feed from a path.
constexpr std::string_view macos_script_body = R"SH(MNT="/tmp/hollowmere-upd-mnt-$$"
NEW_APP="$TARGET_DIR/.Hollowmere.app.new.$$"
BACKUP_APP="$TARGET_DIR/.Hollowmere.app.old.$$"
LOG="/tmp/hollowmere-auto-update.log"

log() {
  printf '%s\n' "[$(date '+%H:%M:%S')] $1" >> "$LOG"
}

fallback_open() {
  log "Fallback: opening DMG manually"
  hdiutil detach "$MNT" -force
  rmdir "$MNT"
  open "$DMG"
  rm -f "$0"
  exit 1
}

# REPLY becomes $1 with every $2 replaced by $3.
replace_all() {
  _rest="$1"
  REPLY=""
  while :; do
    case "$_rest" in
      *"$2"*)
        REPLY="$REPLY${_rest%%"$2"*}$3"
        _rest="${_rest#*"$2"}"
        ;;
      *)
        REPLY="$REPLY$_rest"
        return 0
        ;;
    esac
  done
}

# REPLY becomes $1 as one shell word in single quotes.
quote_word() {
  replace_all "$1" "'" "'\\''"
  REPLY="'$REPLY'"
}

log "=== Start Hollowmere 1-click macOS self-update (detached PID=$$) ==="
log "DMG=$DMG TARGET_APP=$TARGET_APP"
sleep 0.5

mkdir -p "$MNT"
if ! hdiutil attach "$DMG" -nobrowse -readonly -noverify -mountpoint "$MNT" >> "$LOG" 2>&1; then
  log "hdiutil attach failed"
  fallback_open
fi

SRC_APP="$MNT/Hollowmere.app"
if [ ! -d "$SRC_APP" ]; then
  SRC_APP="$(find "$MNT" -maxdepth 2 -name '*.app' -type d | head -n 1)"
fi
if [ -z "$SRC_APP" ] || [ ! -d "$SRC_APP" ]; then
  log "No .app found inside DMG"
  fallback_open
fi

if [ -w "$TARGET_DIR" ]; then
  log "Staging new app with ditto BEFORE quitting old app..."
  rm -rf "$NEW_APP" "$BACKUP_APP"
  if ! ditto "$SRC_APP" "$NEW_APP" >> "$LOG" 2>&1; then
    log "ditto failed"
    rm -rf "$NEW_APP"
    fallback_open
  fi
  xattr -cr "$NEW_APP"

  log "Quitting running Hollowmere.app gracefully..."
  osascript -e 'tell application "Hollowmere" to quit'
  i=0
  while [ "$i" -lt 10 ]; do
    if ! pgrep -f "Hollowmere.app/Contents/MacOS/"; then
      break
    fi
    sleep 0.4
    i="$((i + 1))"
  done
  pkill -f "Hollowmere.app/Contents/MacOS/"
  pkill -f "hollowmere-core"
  sleep 0.5

  log "Swapping $TARGET_APP atomically..."
  if [ -d "$TARGET_APP" ]; then
    if ! mv "$TARGET_APP" "$BACKUP_APP" >> "$LOG" 2>&1; then
      rm -rf "$NEW_APP"
      fallback_open
    fi
  fi
  if mv "$NEW_APP" "$TARGET_APP" >> "$LOG" 2>&1; then
    rm -rf "$BACKUP_APP"
  else
    log "Atomic swap failed, restoring backup"
    if [ -d "$BACKUP_APP" ]; then
      mv "$BACKUP_APP" "$TARGET_APP"
    fi
    rm -rf "$NEW_APP"
    fallback_open
  fi
else
  log "Target dir not writable; quitting old app and requesting admin authorization..."
  osascript -e 'tell application "Hollowmere" to quit'
  sleep 1
  pkill -f "Hollowmere.app/Contents/MacOS/"
  pkill -f "hollowmere-core"
  quote_word "$NEW_APP"
  Q_NEW="$REPLY"
  quote_word "$BACKUP_APP"
  Q_BACKUP="$REPLY"
  quote_word "$SRC_APP"
  Q_SRC="$REPLY"
  quote_word "$TARGET_APP"
  Q_TARGET="$REPLY"
  ADMIN_CMD="rm -rf $Q_NEW $Q_BACKUP && ditto $Q_SRC $Q_NEW && xattr -cr $Q_NEW && if [ -d $Q_TARGET ]; then mv $Q_TARGET $Q_BACKUP; fi && mv $Q_NEW $Q_TARGET && rm -rf $Q_BACKUP"
  replace_all "$ADMIN_CMD" '\' '\\'
  replace_all "$REPLY" '"' '\"'
  if ! osascript -e "do shell script \"$REPLY\" with administrator privileges" >> "$LOG" 2>&1; then
    log "Admin install cancelled or failed"
    fallback_open
  fi
fi

log "Detaching DMG..."
hdiutil detach "$MNT" -force >> "$LOG" 2>&1
rmdir "$MNT"

log "Relaunching updated $TARGET_APP..."
sleep 0.5
open -n "$TARGET_APP" >> "$LOG" 2>&1 || open "$TARGET_APP" >> "$LOG" 2>&1

log "=== Self-update complete! ==="
rm -f "$0"
)SH";

}  // namespace

std::string generate_macos_update_script(std::string_view dmg, std::string_view target_app,
                                         std::string_view target_dir) {
  std::string script = "#!/bin/sh\ntrap '' HUP TERM INT\nset -u\n\n";
  script += "DMG=" + sh_quote(dmg) + "\n";
  script += "TARGET_APP=" + sh_quote(target_app) + "\n";
  script += "TARGET_DIR=" + sh_quote(target_dir) + "\n";
  script += macos_script_body;
  return script;
}

std::string generate_windows_update_script(std::string_view installer, std::string_view target_exe) {
  const std::string own = std::string(windows_desktop_exe_name);
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      "set \"INSTALLER=" + std::string(installer) + "\"",
      "set \"TARGET_EXE=" + std::string(target_exe) + "\"",
      "set \"LOG=%TEMP%\\hollowmere-auto-update.log\"",
      "echo [%DATE% %TIME%] Start Hollowmere Windows silent self-update>> \"%LOG%\"",
      "timeout /t 2 /nobreak >nul",
      "taskkill /F /IM \"" + own + "\" >nul 2>&1",
      "taskkill /F /IM \"Hollowmere.exe\" >nul 2>&1",
      "taskkill /F /IM \"hollowmere-core.exe\" >nul 2>&1",
      "timeout /t 1 /nobreak >nul",
      "\"%INSTALLER%\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /FORCECLOSEAPPLICATIONS /SP- >nul "
      "2>&1",
      "echo [%DATE% %TIME%] Installer exit code: %ERRORLEVEL%>> \"%LOG%\"",
      "timeout /t 1 /nobreak >nul",
      "if not \"%TARGET_EXE%\"==\"\" if exist \"%TARGET_EXE%\" (",
      "  start \"\" \"%TARGET_EXE%\"",
      "  goto relaunched",
      ")",
      "if exist \"%LOCALAPPDATA%\\Programs\\Hollowmere\\Hollowmere.exe\" (",
      "  start \"\" \"%LOCALAPPDATA%\\Programs\\Hollowmere\\Hollowmere.exe\"",
      "  goto relaunched",
      ")",
      "if exist \"%ProgramFiles%\\Hollowmere\\Hollowmere.exe\" (",
      "  start \"\" \"%ProgramFiles%\\Hollowmere\\Hollowmere.exe\"",
      ")",
      ":relaunched",
      "echo [%DATE% %TIME%] Relaunched Hollowmere>> \"%LOG%\"",
      "del /f /q \"%~f0\" >nul 2>&1",
  };
  std::string script;
  for (const auto& line : lines) script += line + "\r\n";
  return script;
}

}  // namespace hm
