#!/usr/bin/env bash
# "cmake --install" of a host build into a fresh prefix: the tool, its man
# page, bash completion that completes subcommands and options, the boot
# protocol header, and (when the
# build names a target build) the loader, which "pack" then finds by itself.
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
man=$prefix/share/man/man1/kickstage.1
[ -f "$man" ] || fail "no man page"
grep -q '^\.SS kickstage extract' "$man" || fail "man page lacks the subcommands"
grep -q 'SIZE@BASE' "$man" || fail "man page lacks the options"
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

if [ -f "$prefix/share/kickstage/kickstage.efi" ]; then
  work=$(mktemp -d /tmp/kickstage-install-work-XXXXXX)
  trap 'rm -rf "$prefix" "$work"' EXIT
  (cd "$work" && "$tool" pack -o x.img -c "kickstage -mem=1G@0x80000000" -k "$samples/sample_kernel.elf" >/dev/null) ||
    fail "pack without --loader"
  "$tool" list "$work/x.img" | grep -q '^\[0\] kernel\|^  \[0\] kernel' || fail "list of the packed image"
  echo "ok   pack found the installed kickstage.efi"
else
  echo "skip pack without --loader: the build names no target build"
fi
echo "ok   install into $prefix"
