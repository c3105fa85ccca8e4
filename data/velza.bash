# bash completion for velza: the options, file names after -v and -s, nothing after -t and -u
# (neither a renderer's description URL nor a media URL can be completed from this machine).

_velza() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    if ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi
    # "-v=clip.mp4": bash splits the word at "=" (COMP_WORDBREAKS), so the option is one back.
    if [[ $prev == "=" ]] && ((COMP_CWORD > 2)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=""
    fi

    case $prev in
        -v | --v | -s | --s)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        -t | --t | -u | --u)
            COMPREPLY=()
            return
            ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "-v -u -s -t -tc -l -version -h -help" -- "$cur")
}
complete -F _velza velza
