# shellcheck shell=bash
# Sourced by scripts/install-test.sh and scripts/package-test.sh: pxwall's
# systemd unit, checked by running pxwall as systemd would run it. Needs
# root, and a build of the emulated platform: pxwall runs on the emulated
# wall.
#
# `unit_check_run UNIT ROOT WORK [chroot]` reads the unit file UNIT as
# installed under the folder ROOT (the file its EnvironmentFile= names and
# the program of its ExecStart= are looked up there; with `chroot`, pxwall
# runs chrooted into ROOT) and starts pxwall in a network and a mount
# namespace of its own as systemd would: with its Environment= and the
# environment file read over it (a copy in WORK, its PXWALL_ARGS set to two
# flags as an administrator sets them), ExecStart= expanded as systemd
# expands it ($PXWALL_ARGS split into words, ${PXWALL_ARGS} one word),
# NoNewPrivileges=, CapabilityBoundingSet= and Group= (setpriv),
# RestrictAddressFamilies= (a seccomp filter: tests/restrict-families.c), and
# StateDirectory= and RuntimeDirectory= made as systemd makes them: owned by
# root and the unit's group, of their modes (on tmpfs mounts of the
# namespace's own over ROOT's /var/lib and /run). The rest of the sandbox
# (ProtectSystem=, SystemCallFilter=, ...) is systemd's alone. It checks
# that both flags took effect, that pxwall answers SIZE on IPv4 and IPv6 and
# says nothing on stderr, that the state and the control socket the unit
# names lie in those folders, that pxwall made the socket as the user it
# serves as with mode 0600 and answers pxwall-ctl there, and that it saves
# the state there as it ends, and that the bounding set keeps CAP_SYS_NICE,
# which the refresh thread needs for its real-time priority on a Pi. It ends
# the calling script with a message at the first check that fails.
#
# `unit_check_under_systemd UNIT ROOT WORK` starts the unit under the
# machine's own systemd, with pxwall, the environment file and the shared
# libraries pxwall loads from ROOT (copied to /run, out of ProtectHome='s
# way), on a free loopback port; it skips with one line where systemd does
# not run. A ROOT that is not installed system-wide (a staged install) gives
# both its shared libraries by LD_LIBRARY_PATH.

# The flags the check sets in the environment file, in a network namespace of
# its own; pxwall's start-up line shows both.
unit_check_port=1338
unit_check_flags=(--port "$unit_check_port" --threads 2)
unit_check_seconds=60 # Bound on each wait for pxwall.

unit_check_fail() {
  echo "unit check: $*" >&2
  exit 1
}

# The values of every NAME= line of the unit file $1, joined by blanks.
unit_setting() {
  sed -n "s/^$2=//p" "$1" | paste -sd ' '
}

# The value the environment file $1 gives NAME $2 as systemd reads it, for
# the forms it takes (NAME=value, NAME="value", NAME='value'); the last
# assignment holds. Where the file gives none, the value the Environment=
# lines of the unit $3 give it, if any (words NAME=value without quotes).
unit_environment_value() {
  local value double='^"([^"\\]*)"$' single="^'([^']*)'\$"
  if ! grep -q "^[[:space:]]*$2=" "$1" && [[ -n ${3:-} ]]; then
    local word
    for word in $(unit_setting "$3" Environment); do
      [[ $word == "$2="* ]] && value=${word#*=}
    done
    printf '%s' "${value:-}"
    return
  fi
  value=$(sed -n "s/^[[:space:]]*$2=//p" "$1" | tail -n 1)
  value=${value%"${value##*[![:space:]]}"}
  if [[ $value =~ $double || $value =~ $single ]]; then
    value=${BASH_REMATCH[1]}
  elif [[ $value == *[\"\'\\]* ]]; then
    unit_check_fail "$1: $2=$value: quoting the check does not read as systemd does"
  fi
  printf '%s' "$value"
}

# The environment file the unit $1 names (a leading - only makes it optional).
unit_environment_file() {
  local file
  file=$(unit_setting "$1" EnvironmentFile)
  [[ -n $file && $file != *' '* ]] || unit_check_fail "$1 names no one EnvironmentFile=: '$file'"
  printf '%s' "${file#-}"
}

# A copy in $3 of the environment file the unit $1 names under $2, with
# PXWALL_ARGS set to unit_check_flags as an administrator sets it; its path.
unit_check_environment() {
  local file copy=$3/pxwall.env
  file=$(unit_environment_file "$1")
  [[ -f $2$file ]] || unit_check_fail "the unit's EnvironmentFile=$file is not installed"
  grep -q '^PXWALL_ARGS=' "$2$file" || unit_check_fail "$file sets no PXWALL_ARGS"
  sed "s/^PXWALL_ARGS=.*/PXWALL_ARGS=\"${unit_check_flags[*]}\"/" "$2$file" >"$copy"
  printf '%s' "$copy"
}

# The command line of ExecStart= of unit $1 with the environment file $2 (and
# the unit's Environment=), in the array unit_command: every word $NAME
# becomes the variable's value split at blanks (no word where it is empty),
# every ${NAME} in a word its value whole, as systemd expands them.
unit_expand_command() {
  local exec word name
  exec=$(unit_setting "$1" ExecStart)
  [[ $exec == /* ]] || unit_check_fail "ExecStart=$exec: a prefix the check does not emulate"
  unit_command=()
  read -ra words <<<"$exec"
  for word in "${words[@]}"; do
    if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      local split=()
      read -ra split <<<"$(unit_environment_value "$2" "${BASH_REMATCH[1]}" "$1")"
      unit_command+=("${split[@]}")
      continue
    fi
    while [[ $word =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
      name=${BASH_REMATCH[1]}
      word=${word//"\${$name}"/$(unit_environment_value "$2" "$name" "$1")}
    done
    [[ $word != *'$'* ]] || unit_check_fail "ExecStart= word '$word': not expanded as systemd would"
    unit_command+=("$word")
  done
}

# The unit's CapabilityBoundingSet= as setpriv takes it: -all,+cap,...
unit_bounding_set() {
  local caps cap list=-all
  caps=$(unit_setting "$1" CapabilityBoundingSet)
  [[ -n $caps && $caps != *'~'* ]] ||
    unit_check_fail "CapabilityBoundingSet=$caps: not a list the check emulates"
  for cap in $caps; do
    cap=${cap,,}
    list+=,+${cap#cap_}
  done
  printf '%s' "$list"
}

# A curl-free SIZE: the reply from $1 port $2, empty if none; the line $3
# goes before it.
unit_size_reply() {
  local reply=''
  if exec 3<>"/dev/tcp/$1/$2"; then
    [[ -z ${3:-} ]] || echo "$3" >&3
    echo SIZE >&3
    read -r -t "$unit_check_seconds" reply <&3 || true
    exec 3<&-
  fi
  printf '%s' "$reply"
}

# In a network and a mount namespace of its own: brings loopback up, makes
# the StateDirectory= $5 and the RuntimeDirectory= $6 under the folder $2 as
# systemd would (owned by root and the group $3, mode $4), runs the command
# $8... with its output in folder $1 until it has said where it serves, asks
# for SIZE over IPv4 and IPv6 (size.v4, size.v6), has pxwall-ctl ask for
# status on the control socket $7 (control.status; its owner, mode and type
# in control.file), draws a pixel, ends pxwall and keeps the owner of the
# state the environment file names (state.file).
unit_serve_and_ask() {
  local work=$1 root=$2 group=$3 mode=$4 state_folder=$5 runtime_folder=$6 control=$7 pxwall i
  shift 7
  ip link set lo up
  mount -t tmpfs tmpfs "$root/var/lib"
  mount -t tmpfs tmpfs "$root/run"
  install -d -o root -g "$group" -m "$mode" "$root/var/lib/$state_folder" "$root/run/$runtime_folder"
  "$@" >"$work/pxwall.out" 2>"$work/pxwall.err" &
  pxwall=$!
  for ((i = 0; i < unit_check_seconds * 5; i++)); do
    grep -q "pixels on" "$work/pxwall.out" && break
    kill -0 $pxwall 2>/dev/null || break
    sleep 0.2
  done
  unit_size_reply 127.0.0.1 "$unit_check_port" >"$work/size.v4"
  unit_size_reply ::1 "$unit_check_port" >"$work/size.v6"
  if [[ -z $root ]]; then
    "${unit_ctl[@]}" --control "$control" status >"$work/control.status" 2>&1 || true
  else
    chroot "$root" "${unit_ctl[@]}" --control "$control" status >"$work/control.status" 2>&1 || true
  fi
  stat -c '%U %a %F' "$root$control" >"$work/control.file" 2>&1 || true
  unit_size_reply 127.0.0.1 "$unit_check_port" "PX 1 2 ff8000" >/dev/null
  kill $pxwall 2>/dev/null
  wait $pxwall || true
  stat -c '%U %a' "$root$unit_state" >"$work/state.file" 2>&1 || true
}

unit_check_run() {
  local unit=$1 root=$2 work=$3 chroot=${4:-} env caps families filter
  rm -rf "$work"
  mkdir -p "$work"
  env=$(unit_check_environment "$unit" "$root" "$work")
  unit_expand_command "$unit" "$env"
  caps=$(unit_bounding_set "$unit")
  families=$(unit_setting "$unit" RestrictAddressFamilies)
  [[ $families != *'~'* ]] || unit_check_fail "RestrictAddressFamilies=$families: not emulated"
  [[ $(unit_setting "$unit" NoNewPrivileges) == yes ]] || unit_check_fail "NoNewPrivileges= is not yes"
  filter=$work/restrict-families
  # shellcheck disable=SC2046 # One argument per flag.
  cc -O2 -o "$filter" tests/restrict-families.c $(pkg-config --cflags --libs libseccomp)

  # What the refresh thread holds: root's capabilities after exec are those
  # of the bounding set. CAP_SYS_NICE is bit 23.
  local held
  held=$(setpriv --bounding-set "$caps" sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
  (((0x$held >> 23) & 1)) ||
    unit_check_fail "CapabilityBoundingSet= leaves out CAP_SYS_NICE: the refresh thread gets no real-time priority"

  # The folders systemd makes, and the files of pxwall's in them.
  local group state_folder runtime_folder state control mode
  group=$(unit_setting "$unit" Group)
  state_folder=$(unit_setting "$unit" StateDirectory)
  runtime_folder=$(unit_setting "$unit" RuntimeDirectory)
  mode=$(unit_setting "$unit" StateDirectoryMode)
  [[ -n $group && -n $state_folder && -n $runtime_folder ]] ||
    unit_check_fail "Group=$group StateDirectory=$state_folder RuntimeDirectory=$runtime_folder: not all set"
  [[ $mode == "$(unit_setting "$unit" RuntimeDirectoryMode)" ]] ||
    unit_check_fail "StateDirectoryMode= and RuntimeDirectoryMode= differ: not emulated"
  state=$(unit_environment_value "$env" PXWALL_STATE "$unit")
  control=$(unit_environment_value "$env" PXWALL_CONTROL "$unit")
  [[ $state == "/var/lib/$state_folder/"* ]] ||
    unit_check_fail "PXWALL_STATE=$state lies outside StateDirectory=$state_folder"
  [[ $control == "/run/$runtime_folder/"* ]] ||
    unit_check_fail "PXWALL_CONTROL=$control lies outside RuntimeDirectory=$runtime_folder"

  local run=(setpriv --no-new-privs --bounding-set "$caps" --regid "$group" --clear-groups)
  local prefix='' ctl=(/usr/bin/pxwall-ctl)
  if [[ $chroot == chroot ]]; then
    run=(chroot "$root" "${run[@]}" "${unit_command[@]}")
    prefix=$root
  else
    run+=("$root${unit_command[0]}" "${unit_command[@]:1}")
    ctl=("$root/usr/bin/pxwall-ctl")
  fi
  echo "as systemd runs it: ${unit_command[*]} (bounding set $caps; group $group;" \
    "families $families; $state_folder and $runtime_folder of mode $mode)"
  # shellcheck disable=SC2086 # One argument per family.
  unshare --net --mount -- bash -c "$(declare -f unit_size_reply unit_serve_and_ask)
    unit_check_seconds=$unit_check_seconds unit_check_port=$unit_check_port
    unit_ctl=(${ctl[*]}) unit_state=$state
    unit_serve_and_ask \"\$@\"" \
    bash "$work" "$prefix" "$group" "$mode" "$state_folder" "$runtime_folder" "$control" \
    "$filter" $families -- "${run[@]}"

  local line errors
  line=$(head -n 1 "$work/pxwall.out")
  errors=$(cat "$work/pxwall.err")
  [[ -z $errors ]] || unit_check_fail "pxwall said on stderr: $errors"
  # The wall's figures follow (refresh rate, PWM bits, frames a second).
  [[ $line == "pxwall: 192 x 128 pixels on every address port $unit_check_port, 2 network threads; "* ]] ||
    unit_check_fail "the flags in ${env##*/} did not reach pxwall as two flags: '$line'"
  [[ $(cat "$work/size.v4") == "SIZE 192 128" ]] || unit_check_fail "no SIZE over IPv4"
  [[ $(cat "$work/size.v6") == "SIZE 192 128" ]] ||
    unit_check_fail "no SIZE over IPv6: RestrictAddressFamilies=$families"
  [[ $(tail -n 1 "$work/control.status") == "OK status" ]] ||
    unit_check_fail "pxwall-ctl status on $control answered: $(cat "$work/control.status")"
  [[ $(cat "$work/control.file") == "daemon 600 socket" ]] ||
    unit_check_fail "$control is not daemon's socket of mode 0600: $(cat "$work/control.file")"
  [[ $(cat "$work/state.file") == "daemon 600" ]] ||
    unit_check_fail "pxwall saved no state of daemon's, mode 0600, to $state as it ended: $(cat "$work/state.file")"
  echo "the unit's flags, bounding set and address families: pxwall served as asked on both families"
  echo "the unit's folders: pxwall, as daemon, answered pxwall-ctl on $control and saved $state"
}

unit_check_under_systemd() {
  local unit=$1 root=$2 work=$3 name=pxwall-unit-check-$$ env port dir
  if [[ ! -d /run/systemd/system ]]; then
    echo "unit check: SKIPPED the run under systemd: systemd does not run on this machine"
    return
  fi
  dir=/run/$name
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work" "$dir"
  env=$(unit_check_environment "$unit" "$root" "$work")
  unit_expand_command "$unit" "$env"
  cp "$root${unit_command[0]}" "$dir/pxwall"
  # The libraries of ROOT that pxwall loads go with it, found there by the
  # unit's own environment.
  local libraries environment=()
  libraries=$(ldd "$dir/pxwall" | awk -v root="$root/" 'index($3, root) == 1 { print $3 }')
  if [[ -n $libraries ]]; then
    # shellcheck disable=SC2086 # One argument per library.
    cp $libraries "$dir/"
    environment=(-e "/^\[Service\]/a Environment=LD_LIBRARY_PATH=$dir")
  fi
  # On loopback only: the machine's own network; the state and the control
  # socket in folders of the check's own, not those of a pxwall of the
  # machine's.
  sed -e "s/^PXWALL_ARGS=.*/PXWALL_ARGS=\"--bind 127.0.0.1 --port $port --threads 2\"/" \
    -e "s|^PXWALL_STATE=.*|PXWALL_STATE=/var/lib/$name/picture.png|" \
    -e "s|^PXWALL_CONTROL=.*|PXWALL_CONTROL=/run/$name/control|" "$env" >"$dir/pxwall.env"
  sed -e "s|^ExecStart=[^ ]*|ExecStart=$dir/pxwall|" -e "s|^EnvironmentFile=.*|EnvironmentFile=$dir/pxwall.env|" \
    -e "s|^StateDirectory=.*|StateDirectory=$name|" -e "s|^RuntimeDirectory=.*|RuntimeDirectory=$name|" \
    -e '/^Restart=/d' "${environment[@]}" "$unit" >"/run/systemd/system/$name.service"
  systemctl daemon-reload
  systemctl start "$name.service" || true
  local reply='' i=0 status
  while [[ -z $reply ]] && ((i++ < unit_check_seconds * 5)); do
    reply=$(unit_size_reply 127.0.0.1 "$port" "PX 1 2 ff8000" 2>/dev/null) || true
    [[ -n $reply ]] || sleep 0.2
  done
  status=$("$root/usr/bin/pxwall-ctl" --control "/run/$name/control" status 2>&1 | tail -n 1)
  journalctl -u "$name.service" --no-pager -o cat | tail -n 5
  systemctl stop "$name.service" || true
  local saved=no
  [[ -s /var/lib/$name/picture.png ]] && saved=yes
  rm -f "/run/systemd/system/$name.service"
  systemctl daemon-reload
  rm -rf "$dir" "/var/lib/$name"
  [[ $reply == "SIZE 192 128" ]] || unit_check_fail "under systemd pxwall did not answer SIZE"
  [[ $status == "OK status" ]] || unit_check_fail "under systemd pxwall-ctl status answered: $status"
  [[ $saved == yes ]] || unit_check_fail "under systemd pxwall saved no state as it stopped"
  echo "under systemd: pxwall answered SIZE on port $port and pxwall-ctl, and saved its state"
}
