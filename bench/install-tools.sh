#!/usr/bin/env bash
# Installs the tools the benchmarks use besides the build's own packages
# (scripts/install-deps.sh), only those that are missing:
#   gateway:   wrk and nginx (the load generator and the proxy compared), curl, python3,
#              strace and perf (system calls and allocations per request), valgrind
#              (instructions per request)
#   knowledge: python3 with numpy (the brute-force comparison)
#   runtime:   wrk, curl, python3
# bench/install-tools.sh [gateway|knowledge|runtime]...   (no argument: all)
# bench/gateway/run.sh, bench/knowledge/run.sh and bench/runtime/run.sh call it themselves.
set -euo pipefail

benches=("$@")
[ "${#benches[@]}" -gt 0 ] || benches=(gateway knowledge runtime)
packages=()
for b in "${benches[@]}"; do
  case "$b" in
    gateway) packages+=(wrk nginx curl python3 strace linux-perf valgrind) ;;
    knowledge) packages+=(python3 python3-numpy) ;;
    runtime) packages+=(wrk curl python3) ;;
    *) echo "install-tools: unknown benchmark '$b' (gateway, knowledge or runtime)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  fi
done
[ "${#missing[@]}" -gt 0 ] || exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Debian's nginx package starts the system's web server on port 80 when it is installed.
# The benchmark runs its own nginx from a private configuration, so the installation is
# told not to start services (the usual policy-rc.d answer 101), unless the machine
# already has a policy of its own.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ " ${missing[*]} " == *" nginx "* ]] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
remove_policy() { if [ "$own_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap remove_policy EXIT

echo "installing the benchmark tools: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
