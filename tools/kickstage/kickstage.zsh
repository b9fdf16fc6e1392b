#compdef kickstage
# zsh completion for kickstage: the subcommands, the options of the
# subcommand and the allowed values of an option, all as the tool's --help
# lists them, then file names. When the command typed does not run
# (kickstage not on PATH), the lists come from the kickstage installed with
# this file (PREFIX/bin).
_kickstage() {
  local tool=${words[1]} sub="" i
  (( $+commands[$tool] )) || [[ -x $tool ]] ||
    tool=${${functions_source[_kickstage]:-${(%):-%x}}:A:h}/../../../bin/kickstage
  for ((i = 2; i < CURRENT; i++)); do
    [[ ${words[i]} == -* ]] || { sub=${words[i]}; break; }
  done
  if [[ -z $sub ]]; then
    local -a subs
    subs=(${(f)"$("$tool" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][-a-z]*\)  *\(.*\)/\1:\2/p')"})
    _describe 'subcommand' subs
    return
  fi
  local prev=${words[CURRENT-1]}
  if [[ $prev == -* ]]; then
    local values
    values=$("$tool" "$sub" --help 2>/dev/null |
      sed -n 's/^ *\(-[A-Za-z], \)\{0,1\}'"$prev"'[ ,][^{]*{\([^}]*\)}.*/\2/p' | head -1)
    if [[ -n $values ]]; then
      compadd -- ${(s:,:)values}
      return
    fi
  fi
  if [[ ${words[CURRENT]} == -* ]]; then
    local -a opts
    opts=(${(f)"$("$tool" "$sub" --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[A-Za-z][-A-Za-z0-9]*' | tr -d ' ,' | sort -u)"})
    compadd -- $opts
    return
  fi
  _files
}
_kickstage "$@"
