# bash completion for pcdtool. Commands and options are read from the tool's
# own help, so the completion knows every option the installed tool has.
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
    --res) COMPREPLY=($(compgen -W "base/16 base/4 base 4base 16base 64base" -- "$cur")); return ;;
    --format) COMPREPLY=($(compgen -W "rgb ycc gray" -- "$cur")); return ;;
    --type) COMPREPLY=($(compgen -W "png tif jpg ppm pgm pam" -- "$cur")); return ;;
    --tiff-compression) COMPREPLY=($(compgen -W "deflate lzw none" -- "$cur")); return ;;
    --rendering) COMPREPLY=($(compgen -W "display scene" -- "$cur")); return ;;
    --transform) COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7" -- "$cur")); return ;;
    -o | --output | --lut)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    esac
    # Another option that takes a value: nothing to offer.
    local valued
    valued=$(sed -n 's/^  \(-[a-z], \)\{0,1\} *\(--[a-z-]*\) [A-Z].*/\2/p' <<<"$help")
    local v
    for v in $valued; do
        [[ $prev == "$v" ]] && return
    done
    if [[ $cur == -* ]]; then
        local options
        options=$(grep -oE -- '^  (-[a-z], )? *--[a-z-]+' <<<"$help" | grep -oE -- '--?[a-z-]+')
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    if [[ $command == disc ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[pP][cC][dD]' -- "$cur"))
    fi
}
complete -F _pcdtool pcdtool
