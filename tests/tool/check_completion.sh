#!/bin/bash
# check_completion.sh QMX: the completion scripts of bash, zsh and fish offer
# the commands, a command's options, the value types, the alarms subcommands,
# the shells and the COM names of QMX_COM_DIR, each shell asked the way it
# asks when a user presses Tab.
set -u
qmx=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$qmx" completion bash > "$work/qmx.bash" || exit 1
"$qmx" completion zsh > "$work/_qmx" || exit 1
"$qmx" completion fish > "$work/qmx.fish" || exit 1
mkdir "$work/com" && touch "$work/com/COM3" "$work/com/COM7"
export QMX_COM_DIR="$work/com"
failed=0
# line typed | a candidate that must come | one that must not
cases=(
  "wr|write-list|read"
  "write 0x1104 UI|UInt16|Bool"
  "alarms |history|write"
  "completion |fish|history"
  "watch --o|--once|--seconds"
  "--sim read --j|--json|--once"
  "--port C|COM7|COM1"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r line want unwanted <<< "$entry"
  read -r -a words <<< "$line"
  [ "${line% }" != "$line" ] && words+=("")
  bash_out=$(bash -c 'source /usr/share/bash-completion/bash_completion 2>/dev/null; source "$1"; shift
    COMP_WORDS=(qmx "$@"); COMP_CWORD=$#; _qmx; printf "%s\n" "${COMPREPLY[@]}"' _ \
    "$work/qmx.bash" "${words[@]}")
  zsh_out=$(zsh -c 'autoload -U compinit && compinit -u -d "$1.dump"; source "$1"; shift
    _qmx_candidates "$@"' _ "$work/_qmx" "${words[@]}")
  fish_out=$(fish -c "source $work/qmx.fish; complete -C 'qmx $line'" | cut -f1)
  for shell in bash zsh fish; do
    out_var="${shell}_out"
    out="${!out_var}"
    if ! grep -qxF -- "$want" <<< "$out"; then
      echo "$shell: \"qmx $line\" does not offer $want: $(tr '\n' ' ' <<< "$out")"; failed=1
    fi
    if grep -qxF -- "$unwanted" <<< "$out"; then
      echo "$shell: \"qmx $line\" offers $unwanted: $(tr '\n' ' ' <<< "$out")"; failed=1
    fi
  done
done
exit $failed
