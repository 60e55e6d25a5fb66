#!/usr/bin/env bash
# Runs scripts/install-deps.sh against stand-ins for dpkg-query, id, sudo and apt-get, and checks
# what reaches apt-get: debconf's non-interactive frontend (which a real sudo would strip from the
# environment), the packages that are missing, and sudo only for a user other than root.
#   install-deps-test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work/bin"

# dpkg-query: every package is missing, except when $STUB_ALL_INSTALLED is set.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
[ -n "${STUB_ALL_INSTALLED:-}" ] && printf 'install ok installed'
exit 0
STUB
# id -u: the uid in $STUB_UID.
cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo "$STUB_UID"
STUB
# sudo: records that it ran, then resets the environment the way sudo's env_reset does.
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
echo "sudo $*" >>"$STUB_LOG"
exec env -i PATH="$PATH" STUB_LOG="$STUB_LOG" "$@"
STUB
# apt-get: records the frontend it was given and its arguments.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset} $*" >>"$STUB_LOG"
STUB
chmod +x "$work/bin/"*

failures=0
fail() {
  echo "FAIL ($1): $2" >&2
  echo "--- log:" >&2
  cat "$log" >&2 || true
  failures=$((failures + 1))
}

# uid | all installed | extra set | sudo used | apt-get runs
cases=(
  "1000||tools|yes|yes"
  "0||ci|no|yes"
  "1000|yes||no|no"
)
for case in "${cases[@]}"; do
  IFS='|' read -r uid all_installed extra want_sudo want_apt <<<"$case"
  log="$work/log-$uid-${all_installed:-missing}"
  : >"$log"
  env -u DEBIAN_FRONTEND PATH="$work/bin:$PATH" STUB_UID="$uid" STUB_LOG="$log" \
    STUB_ALL_INSTALLED="$all_installed" "$source_dir/scripts/install-deps.sh" $extra >"$work/out" 2>&1 ||
    fail "$case" "install-deps.sh failed: $(cat "$work/out")"

  if [ "$want_sudo" = yes ]; then
    grep -q '^sudo ' "$log" || fail "$case" "apt-get did not run through sudo"
  elif grep -q '^sudo ' "$log"; then
    fail "$case" "sudo ran"
  fi
  if [ "$want_apt" = no ]; then
    grep -q '^apt-get' "$log" && fail "$case" "apt-get ran although nothing is missing"
    continue
  fi
  for step in "update -q" "install -y -q --no-install-recommends build-essential"; do
    grep -q "^apt-get DEBIAN_FRONTEND=noninteractive $step" "$log" ||
      fail "$case" "apt-get $step did not get DEBIAN_FRONTEND=noninteractive"
  done
  if [ -n "$extra" ]; then
    grep -q '^apt-get .* install .* libcairo2-dev' "$log" || fail "$case" "the '$extra' set was not installed"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "install-deps.sh hands DEBIAN_FRONTEND=noninteractive to apt-get, with and without sudo"
