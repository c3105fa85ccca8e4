# bash completion for velza: the options, file names after -v and -s, charsets iconv knows after
# -se, nothing after -t, -u, -st, -sl and -slide (neither a renderer's description URL nor a media
# URL can be completed from this machine, nor a track of a file not named yet, nor a time).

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
        -se | --se)
            mapfile -t COMPREPLY < <(compgen -W "UTF-8 UTF-16 WINDOWS-1250 WINDOWS-1251 \
                WINDOWS-1252 WINDOWS-1253 WINDOWS-1254 WINDOWS-1255 WINDOWS-1256 ISO-8859-1 \
                ISO-8859-2 ISO-8859-7 ISO-8859-9 ISO-8859-15 KOI8-R BIG5 GBK SHIFT_JIS EUC-KR" \
                -- "${cur^^}")
            return
            ;;
        -t | --t | -u | --u | -st | --st | -sl | --sl | -slide | --slide)
            COMPREPLY=()
            return
            ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "-v -u -s -se -st -sl -sb -slide -t -tc -l -doctor -version -h -help" -- "$cur")
}
complete -F _velza velza
