# `quorveld completion SHELL` prints scripts that load in bash, zsh and fish and complete
# subcommands, options and values there.
source "$QV_SOURCE_DIR/tests/e2e/lib.sh"

use_work_dir
# The script completes "quorveld" whatever the program is called.
mkdir -p "$work/bin"
cp "$QUORVELD" "$work/bin/qv-copy"
ln -s "$QUORVELD" "$work/bin/quorveld"
export PATH="$work/bin:$PATH"

for shell in bash zsh fish elvish powershell; do
  run_qv "$work/$shell" "$work/$shell.err" completion "$shell"
  expect_eq "$status" 0 "completion $shell status"
  [ -s "$work/$shell" ] || fail "completion $shell printed nothing"
done
"$work/bin/qv-copy" completion bash >"$work/copy.bash"
cmp -s "$work/copy.bash" "$work/bash" || fail "a renamed copy prints another script"
grep -q 'complete -F _quorveld .* quorveld$' "$work/bash" || fail "bash script does not complete quorveld"

# bash: drive the completion function as readline would.
bash_out=$(bash --norc -c '
  source "$1"
  comp() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _quorveld; echo "${COMPREPLY[*]}"; }
  comp quorveld au
  comp quorveld auth token device l
  comp quorveld init --stop-after n
  comp quorveld --nix-bin /x sta
  comp quorveld completion f
  comp quorveld nix-daemon --h
' _ "$work/bash")
expect_eq "$bash_out" $'auth\nlist\nnix-configuration\nstatus\nfish\n--help' "bash completions"

# fish: its own completion engine over the loaded script.
fish_out=$(fish --no-config -c "source $work/fish
  complete -C 'quorveld au'
  complete -C 'quorveld auth token device re'
  complete -C 'quorveld init --stop-after c'
  complete -C 'quorveld --nix-bin /x vers'
  complete -C 'quorveld help fi'" | cut -f1)
expect_eq "$fish_out" $'auth\nrevoke\ncertificates\nversion\nfix' "fish completions"

# zsh: a real interactive shell on a pseudo-terminal, with compinit, completing with TAB.
# Each read blocks until the text it waits for has come (-m: or fails, should the shell end
# first); the time-out bounds the whole, and the step it stopped at is in drive.steps.
cat >"$work/drive.zsh" <<ZSH
zmodload zsh/zpty
zpty -b z 'TERM=dumb zsh -f -i'
expect() {
  print -r -- "waiting for \$1" >&2
  zpty -r -m z out "\$1" || { print -r -- "the shell ended first: \$out" >&2; exit 1 }
}
zpty -w z 'unset zle_bracketed_paste; PS1="%% "; autoload -Uz compinit; compinit -u -D; source $work/zsh; print READY'
expect '*READY*%*'
zpty -w -n z \$'quorveld auth tok\t'
# The word is completed before the next is typed.
expect '*token*'
zpty -w -n z \$' dev\t\n'
zpty -w z 'print DONE'
expect '*DONE*DONE*'
print -r -- "\$out" | tr -d '\r'
zpty -d z
ZSH
zsh_out=$(timeout "$wait_limit" zsh -f "$work/drive.zsh" 2>"$work/drive.steps") ||
  fail "the zsh completion status $?: $(tail -n 2 "$work/drive.steps")"
# Run as completed, the line shows the help of the command it names.
expect_contains "$zsh_out" "Usage: quorveld auth token device [OPTIONS] <COMMAND>" "zsh completion"

# elvish: its editor exists only interactively, so it runs on a pseudo-terminal (within a
# limit of its own).
/usr/bin/python3 "$QV_SOURCE_DIR/tests/e2e/cli_elvish_complete.py" "$work/elvish" "$work/elvish.out"
elvish_out=$(cat "$work/elvish.out")
expect_contains "$elvish_out" $'reset\ntoken\n' "elvish subcommands"
expect_contains "$elvish_out" $'init\nnix-configuration\ncertificates\nmount' "elvish values"
echo ok
