#!/usr/bin/env bash
# The Windows installer under Wine, in fresh prefixes of its own, on Xvfb with a notification
# area. For the user (setup.exe /S, no administrator): the programs, the guide, the Start-menu
# entries and the Add/Remove Programs entry are there; the installed gateway answers
# --version; the installed window starts, relays a POP3 session to Dovecot and shows it in its
# log (screenshot into OUT_DIR); the silent uninstall removes all of it but the user's
# settings. For all users with the service (/S /ALLUSERS /SERVICE): installed into Program
# Files with the service registered; uninstalled, Program Files is as it was and the service
# is gone.
# Usage: windows_installer.sh SETUP_EXE OUT_DIR
set -euo pipefail
export LC_ALL=C.UTF-8
setup=$(realpath "$1")
out=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/x11.sh"
source "$here/wine_desktop.sh"
wine_desktop_test "$0" "$@"
# Every file and folder under $1, one per line, as paths below it.
tree_of() { (cd "$1" && find . | sort); }
reg_has() { wine_in "$1" reg query "$2" >/dev/null 2>&1; }
# The uninstaller copies itself away and runs from there, so the call returns at once; its last
# step removes the Add/Remove Programs entry $2 of prefix $1: waits (at most 30 s) until it has.
wait_for_uninstall() {
  for _ in $(seq 60); do reg_has "$1" "$2" || return 0; sleep 0.5; done
  fail "the uninstaller did not finish"
}

start_dovecot "$work" "through the installed window" || fail "Dovecot did not start"
port=$gateway_port

# --- For the user who runs it ---
prefix=$work/prefix-user
make_wine_prefix "$prefix"
cp "$setup" "$prefix/drive_c/setup.exe"
user_programs=$prefix/drive_c/users/$(id -un)/AppData/Local/Programs
start_menu="$(wine_appdata "$prefix")/Microsoft/Windows/Start Menu/Programs/Quorvel"
before_user=$(tree_of "$prefix/drive_c/users")
before_machine=$(tree_of "$prefix/drive_c/Program Files")
# Wine runs everyone as an administrator; what shows that a user's install needs none is that
# the installer asks for no elevation and writes nothing of the machine's.
strings "$setup" | grep 'requestedExecutionLevel level="asInvoker"' >/dev/null ||
  fail "the installer asks for elevation"
wine_in "$prefix" 'C:\setup.exe' /S || fail "the silent install failed ($?)"
[ "$(tree_of "$prefix/drive_c/Program Files")" = "$before_machine" ] ||
  fail "a user's install wrote into Program Files"
! reg_has "$prefix" 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel' ||
  fail "a user's install wrote the machine's entry"
dir=$user_programs/Quorvel
for f in quorvelapp.exe quorvel-gateway.exe quorvelapp.chm uninstall.exe; do
  [ -f "$dir/$f" ] || fail "not installed: $f"
done
for l in Quorvel.lnk "Quorvel 使用帮助.lnk" "卸载 Quorvel.lnk"; do
  [ -f "$start_menu/$l" ] || fail "no Start-menu entry $l"
done
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel'
wine_in "$prefix" reg query "$uninstall_key" /v DisplayVersion | grep REG_SZ >/dev/null ||
  fail "no Add/Remove Programs entry"
echo "installed for the user into $dir: $(ls "$dir" | tr '\n' ' ')"
version=$(wine_in "$prefix" "$(printf 'C:\\users\\%s\\AppData\\Local\\Programs\\Quorvel\\quorvel-gateway.exe' "$(id -un)")" --version | tr -d '\r')
echo "installed gateway: $version"
[[ $version == "quorvel-gateway "* ]] || fail "the installed gateway does not answer --version"

# The installed window, with its settings: a free port.
mkdir -p "$(wine_appdata "$prefix")/Quorvel"
printf '[config]\r\npop3=%s\r\n' "$port" >"$(wine_appdata "$prefix")/Quorvel/quorvelapp.ini"
app_path=$(printf 'C:\\users\\%s\\AppData\\Local\\Programs\\Quorvel\\quorvelapp.exe' "$(id -un)")
wine_in "$prefix" "$app_path" --splash-ms 0 >"$work/app.log" 2>&1 & pids+=($!)
main=$(window_like '"Quorvel V2.0": \("quorvelapp.exe" "quorvelapp.exe"\)') || fail "no main window"
for _ in $(seq 100); do listening "$port" && break; sleep 0.1; done
listening "$port" || fail "the installed window does not listen on $port"
/usr/bin/python3 - "$port" "$dovecot_port" <<'PY' || fail "the POP3 session did not go through"
import poplib, sys
c = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=10)
c.user("alice#127.0.0.1:%s" % sys.argv[2])
c.pass_("secret")
print("through the installed window: stat", c.stat(), "message", len(b"\r\n".join(c.retr(1)[1])), "bytes")
c.quit()
PY
sleep 1
import -window "$main" "$out/windows-installed-window-session.png"
echo "screenshot $out/windows-installed-window-session.png"
# Start with Windows ticked (the options row's second box) for the uninstall to take back.
xdotool mousemove --window "$main" 141 108 click 1
xdotool windowactivate --sync "$main" key alt+F4
sleep 1
xdotool key Return
for _ in $(seq 100); do pgrep -f '^C:.users.*quorvelapp.exe' >/dev/null || break; sleep 0.1; done
! pgrep -f '^C:.users.*quorvelapp.exe' >/dev/null || fail "the window did not end at Yes"
iconv -f GBK -t UTF-8 "$dir/quorveltrail.ini" | grep "用户:alice" >/dev/null || fail "the session is not in the log"
echo "the session in the installed window's log: $(iconv -f GBK -t UTF-8 "$dir/quorveltrail.ini" | grep "用户:alice")"

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
wine_in "$prefix" reg query "$run_key" /v quorvelapp | grep REG_SZ >/dev/null || fail "no Run value to take back"
wine_in "$prefix" "$(printf 'C:\\users\\%s\\AppData\\Local\\Programs\\Quorvel\\uninstall.exe' "$(id -un)")" /S
wait_for_uninstall "$prefix" "$uninstall_key"
[ ! -e "$dir" ] || fail "the uninstall left $(tree_of "$dir" | tr '\n' ' ')"
[ ! -e "$start_menu" ] || fail "the uninstall left the Start-menu entries"
! reg_has "$prefix" "$uninstall_key" || fail "the uninstall left the Add/Remove Programs entry"
! wine_in "$prefix" reg query "$run_key" /v quorvelapp >/dev/null 2>&1 || fail "the uninstall left the Run value"
[ -f "$(wine_appdata "$prefix")/Quorvel/quorvelapp.ini" ] || fail "the uninstall removed the user's settings"
after_user=$(tree_of "$prefix/drive_c/users")
# What stays is the user's: the settings folder and what Wine itself made meanwhile.
left=$(comm -13 <(echo "$before_user") <(echo "$after_user") | grep -i quorvel | grep -v '/AppData/Roaming/Quorvel' || true)
[ -z "$left" ] || fail "the uninstall left: $left"
echo "uninstalled for the user: only the settings stay"

# --- For all users, with the service ---
prefix=$work/prefix-all
make_wine_prefix "$prefix"
cp "$setup" "$prefix/drive_c/setup.exe"
before=$(tree_of "$prefix/drive_c/Program Files")
WINEPREFIX=$prefix /usr/lib/wine/wineserver -p  # the service lives as long as the server
wine_in "$prefix" 'C:\setup.exe' /S /ALLUSERS /SERVICE || fail "the all-users install failed ($?)"
dir="$prefix/drive_c/Program Files/Quorvel"
[ -f "$dir/quorvelapp.exe" ] && [ -f "$dir/quorvel-gateway.exe" ] || fail "not in Program Files"
reg_has "$prefix" 'HKLM\System\CurrentControlSet\Services\QuorvelGateway' || fail "no service"
reg_has "$prefix" 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel' ||
  fail "no machine's Add/Remove Programs entry"
[ -f "$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvel/Quorvel.lnk" ] ||
  fail "no Start-menu entry for all users"
echo "installed for all users into Program Files, with the service QuorvelGateway"
wine_in "$prefix" 'C:\Program Files\Quorvel\uninstall.exe' /ALLUSERS /S
wait_for_uninstall "$prefix" 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel'
[ "$(tree_of "$prefix/drive_c/Program Files")" = "$before" ] ||
  fail "Program Files differs: $(diff <(echo "$before") <(tree_of "$prefix/drive_c/Program Files") | tr '\n' ' ')"
! reg_has "$prefix" 'HKLM\System\CurrentControlSet\Services\QuorvelGateway' || fail "the service stayed"
! reg_has "$prefix" 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel' ||
  fail "the machine's entry stayed"
echo "uninstalled for all users: Program Files as it was, the service gone"
echo "installer: passed"
