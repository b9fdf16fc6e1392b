# fish completion for kickstage: the subcommands, the options of the
# subcommand and the allowed values of an option, all as the tool's --help
# lists them, then file names. When kickstage is not on PATH, the lists come
# from the kickstage installed with this file (PREFIX/bin).
set -g __kickstage_installed (path resolve (dirname (status --current-filename))/../../../bin/kickstage)

function __kickstage_tool
    if command -q kickstage
        command kickstage $argv
    else
        $__kickstage_installed $argv
    end
end

function __kickstage_subcommand
    set -l words (commandline -opc)
    for w in $words[2..-1]
        if not string match -q -- '-*' $w
            echo $w
            return
        end
    end
end

function __kickstage_complete
    set -l words (commandline -opc)
    set -l sub (__kickstage_subcommand)
    if test -z "$sub"
        __kickstage_tool --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][-a-z]*\)  *\(.*\)/\1\t\2/p'
        return
    end
    set -l prev $words[-1]
    if string match -q -- '-*' $prev
        set -l values (__kickstage_tool $sub --help 2>/dev/null | sed -n 's/^ *\(-[A-Za-z], \)\{0,1\}'$prev'[ ,][^{]*{\([^}]*\)}.*/\2/p' | head -1)
        if test -n "$values"
            string split , -- $values
            return
        end
    end
    if string match -q -- '-*' (commandline -ct)
        __kickstage_tool $sub --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[A-Za-z][-A-Za-z0-9]*' | tr -d ' ,' | sort -u
        return
    end
    __fish_complete_path (commandline -ct)
end

complete -c kickstage -f -a '(__kickstage_complete)'
