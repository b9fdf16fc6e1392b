# bash completion for kickstage: the subcommands, then the options of the
# subcommand, both as the tool's --help lists them, the allowed values of an
# option whose help shows them ("--firmware TEXT:{edk2,uboot}"), then file
# names. When the command typed does not run (kickstage not on PATH), the
# lists come from the kickstage installed with this file (PREFIX/bin).
_kickstage_installed=$(dirname "${BASH_SOURCE[0]}")/../../../bin/kickstage
_kickstage() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub="" i
  local tool=${COMP_WORDS[0]}
  type -P -- "$tool" >/dev/null 2>&1 || tool=$_kickstage_installed
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -*) ;;
      *) sub=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $sub ]]; then
    local subs
    subs=$("$tool" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][-a-z]*\) .*/\1/p')
    COMPREPLY=($(compgen -W "$subs --help --version" -- "$cur"))
    return
  fi
  if [[ $prev == -* ]]; then
    local values
    values=$("$tool" "$sub" --help 2>/dev/null |
      sed -n "s/^ *\(-[A-Za-z], \)\{0,1\}${prev}[ ,][^{]*{\([^}]*\)}.*/\2/p" | head -1 | tr ',' ' ')
    if [[ -n $values ]]; then
      COMPREPLY=($(compgen -W "$values" -- "$cur"))
      return
    fi
  fi
  if [[ $cur == -* ]]; then
    local opts
    opts=$("$tool" "$sub" --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[A-Za-z][-A-Za-z0-9]*' | tr -d ' ,' | sort -u)
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _kickstage kickstage
