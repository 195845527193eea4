#!/usr/bin/env bash
# The Windows control window under Wine, on a real X server (Xvfb) with a window manager
# (openbox) and a notification area (trayer), in a Wine prefix of its own with the Song face
# (fonts-arphic-uming standing in for SimSun). Screenshots of the splash, the window, a session
# in its log, the settings sheet and the about box go into OUT_DIR. Start listens, a POP3
# session to Dovecot goes through and is logged, Stop closes the port; minimising leaves the
# tray icon, one click on it brings the window back; a second copy raises the first and ends;
# Yes at the exit question ends the program and the log file holds the session.
# Usage: windows_window.sh QUORVELAPP_EXE OUT_DIR
set -euo pipefail
export LC_ALL=C.UTF-8
exe=$(realpath "$1")
out=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/x11.sh"
source "$here/wine_desktop.sh"
wine_desktop_test "$0" "$@"
shot() {
  sleep 0.7
  import -window "$1" "$2"
  local colours
  colours=$(convert "$2" -format %k info:)
  [ "$colours" -gt 16 ] || fail "$2 looks blank ($colours colours)"
  echo "screenshot $2 ($colours colours)"
}
viewable() { xwininfo -id "$1" 2>/dev/null | grep 'Map State: IsViewable' >/dev/null; }
# Waits up to 5 s until the test "$@" holds.
within_5s() { for _ in $(seq 50); do "$@" && return 0; sleep 0.1; done; "$@"; }
not() { ! "$@"; }
# (Wine names a program's process by its Windows path.)
copies() { pgrep -f '^C:.Quorvel.quorvelapp.exe' | wc -l; }
make_wine_prefix "$work/prefix"

# A mail server of the tests' own, and a port for the gateway.
start_dovecot "$work" "through the Windows window" || fail "Dovecot did not start"
port=$gateway_port

# The program in a folder of its own, and its settings: the gateway on a free port.
app=$work/prefix/drive_c/Quorvel
mkdir -p "$app" "$(wine_appdata "$work/prefix")/Quorvel"
cp "$exe" "$(dirname "$exe")/quorvelapp.chm" "$app/"
printf '[config]\r\npop3=%s\r\n' "$port" >"$(wine_appdata "$work/prefix")/Quorvel/quorvelapp.ini"

wine_in "$work/prefix" 'C:\Quorvel\quorvelapp.exe' --splash-ms 1500 >"$work/app.log" 2>&1 & pids+=($!)
splash=$(window_like '"Quorvel": \("quorvelapp.exe"') || fail "no splash"
shot "$splash" "$out/windows-splash.png"
main=$(window_like '"Quorvel V2.0": \("quorvelapp.exe" "quorvelapp.exe"\)') || fail "no main window"
for _ in $(seq 100); do listening "$port" && break; sleep 0.1; done
listening "$port" || fail "Start did not listen on $port"
echo "started: listening on $port"
shot "$main" "$out/windows-window.png"

# A POP3 session through it, as a mail client would have it.
/usr/bin/python3 - "$port" "$dovecot_port" <<'PY' || fail "the POP3 session did not go through"
import poplib, sys
c = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=10)
print("greeting:", c.getwelcome().decode())
c.user("alice#127.0.0.1:%s" % sys.argv[2])
print("login:", c.pass_("secret").decode())
print("stat:", c.stat())
c.quit()
PY
sleep 0.5
shot "$main" "$out/windows-window-session.png"

# Stop (the tool row's second button) closes the port; Start opens it again.
xdotool mousemove --window "$main" 91 20 click 1
within_5s not listening "$port" || fail "Stop left the port open"
echo "stopped: $port closed"
xdotool mousemove --window "$main" 34 20 click 1
within_5s listening "$port" || fail "Start did not listen again"
echo "started again"

# The settings sheet and the about box (the tool row's buttons are 57 pixels wide from x 6).
xdotool mousemove --window "$main" 320 20 click 1
sheet=$(window_like '"设置": \("quorvelapp.exe"') || fail "no settings sheet"
shot "$sheet" "$out/windows-settings.png"
# The keys: to the check box of the first page (the third control), untick it, OK.
xdotool key Tab Tab space Return
sleep 1
grep -q '^pinning=0' "$(wine_appdata "$work/prefix")/Quorvel/quorvelapp.ini" ||
  fail "the settings sheet did not write pinning=0"
echo "settings sheet: pinning=0 written"
# An OAuth account added on its page (the fourth tab), typed into its dialog as a user would.
xdotool mousemove --window "$main" 320 20 click 1
sheet=$(window_like '"设置": \("quorvelapp.exe"') || fail "no settings sheet"
sleep 0.7
xdotool mousemove --window "$sheet" 230 16 click 1
sleep 0.5
xdotool mousemove --window "$sheet" 60 300 click 1
window_like '"添加 OAuth 账户": \("quorvelapp.exe"' >/dev/null || fail "no account dialog"
sleep 0.5
xdotool type --delay 30 lab
xdotool key Tab Tab
xdotool type --delay 30 bob@example.com
xdotool key Tab
xdotool type --delay 30 imap.example.com:993
xdotool key Tab
xdotool type --delay 30 client-1
xdotool key Return
sleep 1
xdotool key Return
sleep 1
grep -A4 '^\[account lab\]' "$(wine_appdata "$work/prefix")/Quorvel/quorvelapp.ini" |
  grep '^client_id=client-1' >/dev/null || fail "the account was not written"
echo "settings sheet: an OAuth account added"
xdotool mousemove --window "$main" 205 20 click 1
about=$(window_like '"Quorvel": \("quorvelapp.exe"') || fail "no about box"
shot "$about" "$out/windows-about.png"
xdotool key Escape
sleep 0.5

# Help opens the guide beside the program in the system's help viewer (Wine's hh.exe; its pages
# stay blank here, without Wine's browser engine).
xdotool mousemove --window "$main" 148 20 click 1
help=$(window_like '\("hh.exe" "hh.exe"\)  [0-9]{3}x') || fail "Help opened no help viewer"
echo "help: the guide in $(xwininfo -id "$help" | grep 'xwininfo:' | sed 's/.*0x[0-9a-f]* //')"
pkill -f 'hh.exe' || true

# Minimised, only the icon is left; one click on it brings the window back.
# Wine's shell (explorer.exe) docks the icon into the notification area as a window of its own.
icon=$(window_like '\("explorer.exe" "explorer.exe"\)  [1-9][0-9]x[1-9][0-9]\+0\+0') || fail "no tray icon"
xwininfo -root -tree | grep -A4 '"panel": ("panel" "trayer")' | grep "$icon" >/dev/null ||
  fail "the icon is not in the notification area"
echo "tray icon: $icon, docked in the notification area"
# Its menu at a right click.
xdotool mousemove --window "$icon" 5 5 click 3
sleep 1
import -window root "$out/windows-tray-menu.png"
echo "screenshot $out/windows-tray-menu.png"
xdotool key Escape
xdotool windowminimize "$main"
within_5s not viewable "$main" || fail "minimised, the window is still on screen"
echo "minimised: only the icon"
xdotool mousemove --window "$icon" 5 5 click 1
within_5s viewable "$main" || fail "one click on the icon did not bring the window back"
echo "one click: the window is back"

# A second copy raises the first and ends.
xdotool windowminimize "$main"
within_5s not viewable "$main" || fail "minimised, the window is still on screen"
wine_in "$work/prefix" 'C:\Quorvel\quorvelapp.exe' --splash-ms 0 >"$work/second.log" 2>&1 &
second=$!
for _ in $(seq 100); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$second" 2>/dev/null || fail "the second copy did not end"
within_5s viewable "$main" || fail "the second copy did not bring the first forward"
[ "$(copies)" -eq 1 ] || fail "$(copies) copies run"
echo "second copy: raised the first and ended"

# Start with Windows ticked (its box is the options row's second), then Yes at the exit
# question: the program ends, the log file beside it holds the session, the settings are kept
# and the Run value names the program.
xdotool mousemove --window "$main" 141 108 click 1
xdotool windowactivate --sync "$main" key alt+F4
sleep 1
import -window root "$out/windows-exit-question.png"
echo "screenshot $out/windows-exit-question.png"
xdotool key Return
for _ in $(seq 100); do [ "$(copies)" -eq 0 ] && break; sleep 0.1; done
[ "$(copies)" -eq 0 ] || fail "Yes at the exit question did not end the program"
log=$app/quorveltrail.ini
[ -f "$log" ] || fail "no log file beside the program"
iconv -f GBK -t UTF-8 "$log" | grep "客户端接入IP:127.0.0.1" >/dev/null || fail "no client line in the log"
iconv -f GBK -t UTF-8 "$log" | grep "用户:alice" >/dev/null || fail "no session-end line in the log"
echo "the log after the exit:"
iconv -f GBK -t UTF-8 "$log" | sed 's/^/  /'
settings=$(wine_appdata "$work/prefix")/Quorvel/quorvelapp.ini
grep -q "autorun=1" "$settings" && grep -q "pop3=$port" "$settings" || fail "settings not kept: $(cat "$settings")"
run=$(wine_in "$work/prefix" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v quorvelapp | tr -d '\r')
grep -q 'REG_SZ *"C:\\Quorvel\\quorvelapp.exe"$' <<<"$run" || fail "no Run value: $run"
echo "start with Windows: $(grep REG_SZ <<<"$run" | xargs)"

# Started minimised: only the icon, the gateway running; one click shows the window.
printf '[config]\r\nautomin=1\r\npop3=%s\r\n' "$port" >"$settings"
wine_in "$work/prefix" 'C:\Quorvel\quorvelapp.exe' --splash-ms 0 >"$work/app.log" 2>&1 & pids+=($!)
within_5s listening "$port" || fail "started minimised, the gateway does not run"
main=$(xwininfo -root -tree | grep '"Quorvel V2.0": ("quorvelapp.exe"' | awk '{print $1}' | head -1)
[ -z "$main" ] || ! viewable "$main" || fail "started minimised, the window shows"
icon=$(window_like '\("explorer.exe" "explorer.exe"\)  [1-9][0-9]x[1-9][0-9]\+0\+0') || fail "no tray icon"
xdotool mousemove --window "$icon" 5 5 click 1
main=$(window_like '"Quorvel V2.0": \("quorvelapp.exe" "quorvelapp.exe"\)') || fail "no main window"
within_5s viewable "$main" || fail "one click did not show the window started minimised"
echo "started minimised: only the icon until one click"

# The session ends (a log-off): the exit question is asked; after Yes the program ends without
# writing its settings or its log.
written=$(stat -c %Y "$log" "$settings")
wine_in "$work/prefix" wineboot --end-session >/dev/null 2>&1 &
sleep 2
xdotool key Return
within_5s test "$(copies)" -eq 0 || fail "the session's end did not end the program"
[ "$(stat -c %Y "$log" "$settings")" = "$written" ] || fail "the session's end wrote files"
echo "log-off: asked, ended, nothing written"
echo "windows window: passed"
