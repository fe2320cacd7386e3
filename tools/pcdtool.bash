# bash completion for pcdtool. Commands, options and their values are read
# from the tool itself, so the completion knows what the installed tool has.
_pcdtool() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local tool=${COMP_WORDS[0]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        local commands
        commands=$("$tool" --help 2>/dev/null | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z]*\) .*/\1/p')
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]} help
    help=$("$tool" "$command" --help 2>/dev/null) || return
    case $prev in
    -o | --output | --lut | --web)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    esac
    # An option with few values: "--option value value ..." from the tool.
    local values
    values=$("$tool" --values "$command" 2>/dev/null | sed -n "s/^${prev//\//\\/} //p")
    if [[ $prev == --* && -n $values ]]; then
        COMPREPLY=($(compgen -W "$values" -- "$cur"))
        return
    fi
    # Another option that takes a value: nothing to offer.
    local valued
    valued=$(sed -n 's/^  \(-[a-z], \)\{0,1\} *\(--[a-z-]*\) [A-Z].*/\2/p' <<<"$help")
    local v
    for v in $valued; do
        [[ $prev == "$v" ]] && return
    done
    if [[ $cur == -* ]]; then
        local options
        options=$(grep -oE -- '^  (-[a-z], )? *--[a-z-]+' <<<"$help" | grep -oE -- '--?[a-z-]+' | sort -u)
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    if [[ $command == disc || $command == serve ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[pP][cC][dD]' -- "$cur"))
    fi
}
complete -F _pcdtool pcdtool
