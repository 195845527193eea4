#!/usr/bin/env bash
# The control application as an ordinary user meets it: installed with `cmake --install` into a
# prefix that belongs to root, started by an unprivileged user (nobody) on a real X server with a
# window manager and a notification area. The first start listens on 1110 (110 needs
# administrator rights) and says so in its log; a POP3 session to Dovecot goes through it; Yes at
# the exit question ends the program, and the log is then in the user's state folder, where the
# next start reads it. Screenshots of the window, the settings dialog, the tray menu and the
# about box go into OUT_DIR; the about box asks for no minimise or maximise.
# Usage: window_user.sh BUILD_DIR OUT_DIR   (as root)
set -euo pipefail
# The window names are Chinese: the X tools print them only in a UTF-8 locale.
export LC_ALL=C.UTF-8
build=$(realpath "$1")
out=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root to act as another user"; exit 0; fi
if [ -z "${QV_IN_XVFB:-}" ]; then
  export QV_IN_XVFB=1
  # -ac: the unprivileged user's program may use the display without the root's cookie.
  exec xvfb-run -a -s "-screen 0 1024x768x24 -ac" "$0" "$@"
fi

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  [ -n "${dovecot_pid:-}" ] && kill "$dovecot_pid" 2>/dev/null && wait "$dovecot_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Installed as a user of the README would have it, in a prefix only root may write.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
app=$work/prefix/bin/quorvelapp
[ "$(stat -c %U "$work/prefix/bin")" = root ] || fail "the prefix is not root's"

home=$work/home
mkdir -p "$home" "$work/runtime"
chown nobody:nogroup "$home" "$work/runtime"
chmod 700 "$work/runtime"
as_user() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups env -i DISPLAY="$DISPLAY" HOME="$home" \
    XDG_RUNTIME_DIR="$work/runtime" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
}
[ ! -e "$home/.config/quorvelapp.ini" ] || fail "not a first start"

source "$(dirname "$(realpath "$0")")/x11.sh"
shot() {
  sleep 0.7
  import -window "$1" "$2"
  echo "screenshot $2 ($(convert "$2" -format %k info:) colours)"
}

openbox >/dev/null 2>&1 & pids+=($!)
start_notification_area "$work/trayer.log" || fail "no notification area: $(cat "$work/trayer.log")"

# A mail server of the tests' own.
start_dovecot "$work" "through the window's gateway" || fail "Dovecot did not start"

as_user "$app" --splash-ms 300 & pids+=($!)
main=$(window_like '"Quorvel V2.0": \("quorvelapp" "quorvelapp"\)  559x428') || fail "no main window"
for _ in $(seq 100); do listening 1110 && break; sleep 0.1; done
listening 1110 || fail "the first start does not listen on 1110"
echo "first start: listening on 1110"
shot "$main" "$out/user-window-first-start.png"

# A POP3 session through it, as a mail client would have it.
/usr/bin/python3 - "$dovecot_port" <<'EOF' || fail "the POP3 session did not go through"
import poplib, sys
c = poplib.POP3("127.0.0.1", 1110, timeout=10)
print("greeting:", c.getwelcome().decode())
c.user("alice#127.0.0.1:%s" % sys.argv[1])
print("login:", c.pass_("secret").decode())
print("stat:", c.stat())
c.quit()
EOF
sleep 0.5
shot "$main" "$out/user-window-session.png"

# The settings dialog, the tray menu and the about box.
xdotool mousemove --window "$main" 336 20 click 1
settings=$(window_like '"设置": \("quorvelapp"') || fail "no settings dialog"
shot "$settings" "$out/user-settings.png"
xdotool key Escape
icon=$(window_like '\("quorvelapp" "quorvelapp"\)  [0-9]{1,2}x[0-9]{1,2}\+') || fail "no tray icon"
xdotool mousemove --window "$icon" 5 5 click 3
sleep 0.7
import -window root "$out/user-tray-menu.png"
echo "screenshot $out/user-tray-menu.png"
xdotool key Escape
sleep 0.3
xdotool mousemove --window "$main" 216 20 click 1
about=$(window_like '"Quorvel": \("quorvelapp"') || fail "no about box"
sleep 0.7
import -frame -window "$about" "$out/user-about.png"  # with the window manager's frame
echo "screenshot $out/user-about.png"
# What the frame may offer, as the window asks it of the window manager: no minimise or
# maximise button (decorations 0x20, 0x40) and no such function (0x08, 0x10).
hints=$(xprop -id "$about" _MOTIF_WM_HINTS | sed 's/.*= //')
echo "about box: _MOTIF_WM_HINTS $hints"
IFS=', ' read -r flags functions decorations _ <<<"$hints"
(( (functions & 0x19) == 0 && (decorations & 0x61) == 0 )) || fail "the about box asks for minimise or maximise"
# (openbox draws its minimise and maximise buttons on every window whatever it asks; it is
# the window's request that the program controls.)
echo "about box: $(xprop -id "$about" _NET_WM_ALLOWED_ACTIONS)"
xdotool key Escape
sleep 0.3

# Yes at the exit question ends the program; the log is in the state folder.
# The window manager's close (openbox: Alt+F4), then Yes (the question's default button).
xdotool windowactivate --sync "$main" key alt+F4
sleep 1
import -window root "$out/user-exit-question.png"
echo "screenshot $out/user-exit-question.png"
xdotool key Return
for _ in $(seq 100); do pgrep -u nobody -x quorvelapp >/dev/null || break; sleep 0.1; done
! pgrep -u nobody -x quorvelapp >/dev/null || fail "Yes at the exit question did not end the program"
log=$home/.local/state/quorvel/quorveltrail.ini
[ -f "$log" ] || fail "no log in the state folder"
iconv -f GBK -t UTF-8 "$log" | grep -q "提示:端口 110 需要管理员权限；改用 1110" || fail "no port notice in the log"
iconv -f GBK -t UTF-8 "$log" | grep -q "用户:alice" || fail "no session-end line in the log"
echo "the log after the exit ($log):"
iconv -f GBK -t UTF-8 "$log" | sed 's/^/  /'
grep -q "pop3=1110" "$home/.config/quorvelapp.ini" || fail "the port was not kept"

# The next start reads it from there.
as_user "$app" --splash-ms 0 & pids+=($!)
main=$(window_like '"Quorvel V2.0": \("quorvelapp" "quorvelapp"\)  559x428') || fail "no main window at the next start"
shot "$main" "$out/user-window-next-start.png"
echo "ordinary user: passed"
