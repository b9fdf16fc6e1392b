#!/usr/bin/env bash
# "cmake --install" of a host build into a fresh prefix: the tool (stripped),
# its man pages, completions for bash (subcommands, options, allowed values),
# zsh and fish, the boot protocol header, and (when the build names a target
# build) the loader, which "pack" then finds by itself. An install with a
# file not built stops before it installs anything.
#   install_test.sh BUILD_DIR SAMPLES_DIR
set -euo pipefail
build=$1 samples=$2
prefix=$(mktemp -d /tmp/kickstage-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
tool=$prefix/bin/kickstage
[ -x "$tool" ] || fail "no bin/kickstage"
"$tool" --version | head -1 | grep -q '^kickstage [0-9]' || fail "--version"
file -L "$tool" | grep -q 'stripped' && ! file -L "$tool" | grep -q 'not stripped' || fail "bin/kickstage is not stripped"
man=$prefix/share/man/man1/kickstage.1
[ -f "$man" ] || fail "no man page"
grep -q '^\.SS kickstage extract' "$man" || fail "man page lacks the subcommands"
grep -q '^\.SS kickstage set-cmdline' "$man" || fail "man page lacks set-cmdline"
grep -q 'SIZE@BASE' "$man" || fail "man page lacks the options"
for section in EXAMPLES "EXIT STATUS" FILES ENVIRONMENT "SEE ALSO"; do
  grep -q "^\.SH \"\{0,1\}$section" "$man" || fail "man page lacks $section"
done
# SEE ALSO names only pages that are installed.
for page in $(sed -n '/^\.SH "SEE ALSO"/,$s/^\.BR \([-a-z\\]*\) (\([0-9]\)).*/\1.\2/p' "$man" | tr -d '\\'); do
  [ -f "$prefix/share/man/man${page##*.}/$page" ] || fail "SEE ALSO names $page, which is not installed"
done
[ -f "$prefix/share/man/man5/kickstage-manifest.5" ] || fail "no manifest page"
completion=$prefix/share/bash-completion/completions/kickstage
[ -f "$completion" ] || fail "no bash completion"
[ -f "$prefix/include/kickstage/boot_protocol.h" ] || fail "no boot protocol header"

complete_words() {  # words of the line, the last one being completed
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kickstage; echo "${COMPREPLY[*]}"' \
    _ "$completion" "$@"
}
[ "$(complete_words "$tool" ex)" = extract ] || fail "completion of a subcommand: $(complete_words "$tool" ex)"
[ "$(complete_words "$tool" pack --root-p)" = --root-pager ] || fail "completion of an option"
[ "$(complete_words "$tool" list --js)" = --json ] || fail "completion of a list option"
[ "$(complete_words "$tool" set-)" = set-cmdline ] || fail "completion of a subcommand with a dash"
# The firmwares and the boards the tool lists in its help.
firmwares=$("$tool" qemu --help | sed -n 's/.*--firmware TEXT:{\([^}]*\)}.*/\1/p' | tr ',' ' ')
[ -n "$firmwares" ] || fail "qemu --help lists no firmwares"
[ "$(complete_words "$tool" qemu --firmware "")" = "$firmwares" ] ||
  fail "completion of --firmware values: $(complete_words "$tool" qemu --firmware "") (help: $firmwares)"
boards=$("$tool" pack --help | sed -n 's/.*--board NAME:{\([^}]*\)}.*/\1/p' | tr ',' ' ')
[ -n "$boards" ] || fail "pack --help lists no boards"
[ "$(complete_words "$tool" pack --board "")" = "$boards" ] ||
  fail "completion of --board values: $(complete_words "$tool" pack --board "") (help: $boards)"
[ "$(complete_words "$tool" sim --el "")" = "1 2" ] || fail "completion of --el values"
# kickstage not on PATH: the lists come from the installed tool beside the completion.
[ "$(PATH=/usr/bin:/bin complete_words kickstage ex)" = extract ] ||
  fail "completion without kickstage on PATH: $(PATH=/usr/bin:/bin complete_words kickstage ex)"
zsh_completion=$prefix/share/zsh/vendor-completions/_kickstage
fish_completion=$prefix/share/fish/vendor_completions.d/kickstage.fish
[ -f "$zsh_completion" ] && [ -f "$fish_completion" ] || fail "no zsh or fish completion"
if command -v zsh >/dev/null; then zsh -n "$zsh_completion" || fail "zsh completion does not parse"; fi
if command -v fish >/dev/null; then
  fish -n "$fish_completion" || fail "fish completion does not parse"
  got=$(PATH="$prefix/bin:$PATH" fish -c "source $fish_completion; complete -C 'kickstage qemu --firmware '" | tr '\n' ' ')
  [ "$got" = "$firmwares " ] || fail "fish completion of --firmware values: $got"
  got=$(PATH=/usr/bin:/bin fish -c "source $fish_completion; complete -C 'kickstage qemu --firmware '" | tr '\n' ' ')
  [ "$got" = "$firmwares " ] || fail "fish completion without kickstage on PATH: $got"
fi
if command -v zsh >/dev/null; then
  # The completion function itself, with the words of a line and compadd recording what it offers.
  got=$(PATH=/usr/bin:/bin zsh -fc 'zmodload zsh/parameter; compadd() { shift; print -r -- "$@"; }
    _files() { :; }; autoload -Uz '"$zsh_completion"'; words=(kickstage qemu --firmware ""); CURRENT=4
    _kickstage')
  [ "$got" = "$firmwares" ] || fail "zsh completion without kickstage on PATH: $got"
fi

if [ -f "$prefix/share/kickstage/kickstage.efi" ]; then
  work=$(mktemp -d /tmp/kickstage-install-work-XXXXXX)
  trap 'rm -rf "$prefix" "$work"' EXIT
  (cd "$work" && "$tool" pack -o x.img -c "kickstage -mem=1G@0x80000000" -k "$samples/sample_kernel.elf" >/dev/null) ||
    fail "pack without --loader"
  "$tool" list "$work/x.img" | grep -q '^\[0\] kernel\|^  \[0\] kernel' || fail "list of the packed image"
  echo "ok   pack found the installed kickstage.efi"
  [ -f "$prefix/share/kickstage/kickstage.elf" ] || fail "no kickstage.elf beside the installed kickstage.efi"
else
  echo "skip pack without --loader: the build names no target build"
fi
# A file not built stops the install before anything is copied.
check=$(dirname "$0")/../../tools/kickstage/install_check.cmake
if out=$(cmake -Dinputs="$tool;$prefix/no-such-file" -Dbuild_dir=BUILD -P "$check" 2>&1); then
  fail "the install check passes a missing file"
fi
grep -q "no-such-file" <<<"$out" && grep -q "nothing was installed" <<<"$out" || fail "install check message: $out"
echo "ok   install into $prefix"
