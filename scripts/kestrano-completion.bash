# bash completion for kestrano (installed as share/bash-completion/completions/kestrano).
#
# The commands, their options and the values an option takes are read from the program's
# own help texts (kestrano --help, kestrano COMMAND --help), so the completion never lists
# a command or an option the program does not have, and learns new ones with the program:
#   Commands:           the lines "  NAME  what it does" after "Commands:"
#   global options      the options of the lines after "Options:" ("-C DIR, --directory DIR")
#   a command's options the "Usage:" line and the lines under it: "--by a|b|c" takes one of
#                       a, b, c; "-o FILE" a file; "--vdir DIR" a directory; "--from TEXT"
#                       anything; an option with no capital word after it takes nothing.
#                       A last word FILE or FILE... (not after an option) says the command's
#                       operands are files.

# The help text of "$1 $2 --help" (or "$1 --help" without $2): the program named on the
# command line itself, so a build tree's copy completes as the installed one.
_kestrano_help()
{
    local prog=$1
    [[ $prog == */* ]] || prog=$(type -P -- "$prog") || return
    [[ -x $prog ]] || return
    if [[ -n ${2-} ]]; then
        LC_ALL=C "$prog" "$2" --help 2>/dev/null
    else
        LC_ALL=C "$prog" --help 2>/dev/null
    fi
}

# The words of a usage text's synopsis, one a line: the "Usage:" line and the indented lines
# under it, without "Usage:", the program's name and the command; brackets are words of
# their own ("[--exact] TEXT": TEXT is no value of --exact).
_kestrano_synopsis()
{
    local line started=
    while IFS= read -r line; do
        if [[ $line == Usage:* ]]; then
            started=1
            line=${line#Usage:}
        elif [[ -z $started ]]; then
            continue
        elif [[ $line != " "* ]]; then
            break
        fi
        line=${line//[/ [ }
        line=${line//]/ ] }
        local -a split_words
        read -ra split_words <<<"$line"  # split at blanks, never expanded as a pattern
        ((${#split_words[@]} == 0)) || printf '%s\n' "${split_words[@]}"
    done | tail -n +3
}

# From a synopsis (one word a line), "OPTION VALUE" for each option, VALUE the word after it
# inside the same brackets ("-" when there is none), and "OPERAND VALUE" for the first word
# outside any option: the operands' placeholder.
_kestrano_options()
{
    local -a w
    mapfile -t w
    local i next operand=
    for ((i = 0; i < ${#w[@]}; i++)); do
        case ${w[i]} in
            "[" | "]" | "|") ;;
            -*)
                next=${w[i + 1]-}
                if [[ -n $next && $next != -* && $next != "[" && $next != "]" && $next != "|" ]]; then
                    printf '%s %s\n' "${w[i]}" "$next"
                    ((i++))
                else
                    printf '%s -\n' "${w[i]}"
                fi
                ;;
            *) [[ -n $operand ]] || operand=${w[i]} ;;
        esac
    done
    [[ -z $operand ]] || printf 'OPERAND %s\n' "$operand"
}

# Completes the value of a placeholder: a|b|c one of those words, FILE a file, DIR a
# directory, anything else (TEXT, LIST) nothing.
_kestrano_value()
{
    case $1 in
        *"|"*) COMPREPLY=($(compgen -W "${1//|/ }" -- "$cur")) ;;
        FILE | FILE...) _filedir ;;
        DIR) _filedir -d ;;
        *) COMPREPLY=() ;;
    esac
}

_kestrano()
{
    local cur prev words cword split
    _init_completion -s || return

    local help
    help=$(_kestrano_help "${words[0]}") || return

    # The command: the first word that is not a global option or its value.
    local i command=
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -C | --directory) ((i++)) ;;
            -*) ;;
            *)
                command=${words[i]}
                break
                ;;
        esac
    done

    if [[ -z $command ]]; then
        case $prev in
            -C | --directory)
                _filedir -d
                return
                ;;
        esac
        if [[ $cur == -* ]]; then
            local options
            options=$(sed -n '/^Options:/,/^$/p' <<<"$help" | grep -o -- '-[-A-Za-z]*' | sort -u)
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        else
            local commands
            commands=$(sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' <<<"$help")
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local table
    table=$(_kestrano_help "${words[0]}" "$command" | _kestrano_synopsis | _kestrano_options)

    # The value of an option: after it, or after its "=" (split by _init_completion).
    local option value
    while read -r option value; do
        if [[ -n $option && $option == "$prev" && $option != OPERAND && $value != - ]]; then
            _kestrano_value "$value"
            return
        fi
    done <<<"$table"

    if [[ $cur == -* ]]; then
        local options
        options=$(awk '$1 != "OPERAND" { print $1 }' <<<"$table")
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    local operand
    operand=$(awk '$1 == "OPERAND" { print $2; exit }' <<<"$table")
    _kestrano_value "$operand"
} &&
    complete -F _kestrano kestrano
