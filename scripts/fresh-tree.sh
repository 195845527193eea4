#!/usr/bin/env bash
# Runs a command of this project (by default the README's test command, ./scripts/test.sh) inside
# a fresh minimal Debian 12 tree, as root, so that an install step the scripts forget fails here
# instead of on a user's first try. CI runs it; run it by hand before calling work done.
#
#   ./scripts/fresh-tree.sh                      # ./scripts/test.sh in a fresh tree
#   ./scripts/fresh-tree.sh -- ./scripts/run.sh  # any command, run from the clone's top
#   ./scripts/fresh-tree.sh --keep -- bash       # keep the tree afterwards (path is printed)
#
# The base tree (debootstrap --variant=minbase bookworm, from the Debian mirror this machine's apt
# uses) is made once and kept in $QV_FRESH_CACHE (default /var/cache/quorvel/bookworm-minbase).
# Every run works on a copy of it with a fresh clone of the checkout's committed HEAD: what is not
# committed is not tested.
#
# /proc, /sys and /dev are mounted in a private mount and PID namespace of the run's own, so
# nothing is mounted under the tree in the host's view, and every process the command leaves
# behind (a daemon a test started, a stray background job) dies with the namespace. The copy is
# deleted only once no process has its root in it and nothing is mounted under it, and then with
# --one-file-system: a clean-up that followed a live /dev bind mount would empty the host's /dev.
set -euo pipefail

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1; shift ;;
    --) shift; break ;;
    -h|--help) usage ;;
    *) echo "fresh-tree: unknown option '$1'" >&2; usage ;;
  esac
done
[ $# -gt 0 ] || set -- ./scripts/test.sh

[ "$(id -u)" -eq 0 ] || { echo "fresh-tree: needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
cache=${QV_FRESH_CACHE:-/var/cache/quorvel/bookworm-minbase}
start=$(date +%s)
elapsed() { echo "$(( $(date +%s) - start )) s"; }

# The first Debian mirror apt is set up with (one-line or deb822 sources), else Debian's own.
debian_uri() {  # $1: a suite, e.g. bookworm or bookworm-security
  local f files=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk -v suite="$1" '
    /^[[:space:]]*deb[[:space:]]/ {
      i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) { print $i; exit }
    }
    /^URIs:/ { uris = $2 }
    /^Suites:/ { for (j = 2; j <= NF; j++) if ($j == suite && uris != "") { print uris; exit } }
    /^[[:space:]]*$/ { uris = "" }
  ' "${files[@]}"
}
mirror=$(debian_uri bookworm)
mirror=${mirror:-http://deb.debian.org/debian}
security=$(debian_uri bookworm-security)
security=${security:-http://deb.debian.org/debian-security}

if [ ! -f "$cache/.complete" ]; then
  command -v debootstrap >/dev/null || {
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
  }
  echo "fresh-tree: making the base tree in $cache from $mirror (once; it is kept)"
  rm -rf --one-file-system "$cache.part"
  mkdir -p "$(dirname "$cache")"
  debootstrap --variant=minbase bookworm "$cache.part" "$mirror" >"$cache.part.log" 2>&1 || {
    tail -n 30 "$cache.part.log" >&2
    echo "fresh-tree: debootstrap failed (log: $cache.part.log)" >&2
    exit 1
  }
  # What a Debian 12 installation lists: the release, its updates and its security updates.
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' \
    "$mirror" "$mirror" "$security" >"$cache.part/etc/apt/sources.list"
  rm -rf --one-file-system "$cache"
  mv "$cache.part" "$cache"
  mv "$cache.part.log" "$cache/debootstrap.log"
  touch "$cache/.complete"
  echo "fresh-tree: base tree made ($(elapsed))"
fi

tree=$(mktemp -d /var/tmp/quorvel-fresh.XXXXXX)

# Processes whose root directory is inside the tree: in our namespace's PID namespace they are
# gone once it ends, but a run started some other way could leave some.
tree_processes() {
  local p root
  for p in /proc/[0-9]*; do
    root=$(readlink "$p/root" 2>/dev/null) || continue
    case "$root" in "$tree"|"$tree"/*) echo "${p#/proc/}" ;; esac
  done
}
tree_mounts() { awk -v t="$tree" '$5 == t || index($5, t "/") == 1 { print $5 }' /proc/self/mountinfo; }

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ "$keep" -eq 1 ]; then
    echo "fresh-tree: the tree is kept in $tree"
    exit "$status"
  fi
  local pids tries=0
  while pids=$(tree_processes) && [ -n "$pids" ]; do
    [ "$tries" -lt 50 ] || { echo "fresh-tree: processes still run in $tree ($pids); it is left in place" >&2; exit 1; }
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    tries=$((tries + 1))
    sleep 0.1
  done
  if [ -n "$(tree_mounts)" ]; then
    echo "fresh-tree: still mounted under $tree, so it is left in place:" >&2
    tree_mounts >&2
    exit 1
  fi
  rm -rf --one-file-system "$tree"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "fresh-tree: copying the base tree to $tree"
cp -a "$cache/." "$tree/"
cp /etc/resolv.conf "$tree/etc/resolv.conf"
git clone -q --no-hardlinks "$repo" "$tree/home/quorvel"
echo "fresh-tree: clone of $(git -C "$repo" rev-parse --short HEAD) in /home/quorvel; running: $*"

# Inside: a private mount namespace and a PID namespace whose first process is this shell, so
# that the kernel ends whatever is left in it when the shell ends.
run_status=0
unshare --mount --propagation private --pid --fork -- bash -euc '
  tree=$1; shift
  mount -t proc proc "$tree/proc"
  mount --rbind /sys "$tree/sys"
  mount --make-rslave "$tree/sys"
  mount --rbind /dev "$tree/dev"
  mount --make-rslave "$tree/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$tree/dev/shm"
  chroot "$tree" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" CI="${CI:-}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /home/quorvel && exec \"\$@\"" fresh-tree "$@"
' fresh-tree "$tree" "$@" || run_status=$?
echo "fresh-tree: '$*' exited with $run_status after $(elapsed)"
exit "$run_status"
