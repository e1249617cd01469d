#!/usr/bin/env bash
# Installs what building and testing need, quickly when everything is already there:
# the Debian packages of deps/debian-packages.txt and the front end's npm packages.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

mapfile -t wanted < <(grep -v '^[[:space:]]*#' "$root/deps/debian-packages.txt" | tr -d ' \t' | grep .)
missing=()
installed="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)"
for pkg in "${wanted[@]}"; do
  grep -qx "$pkg installed" <<<"$installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "deps: installing ${#missing[@]} Debian packages: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
fe="$root/frontend"
stamp="$fe/node_modules/.kestrilo-lock"
if [[ ! -f "$stamp" ]] || ! cmp -s "$fe/package-lock.json" "$stamp"; then
  echo "deps: npm ci"
  (cd "$fe" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$fe/package-lock.json" "$stamp"
fi
