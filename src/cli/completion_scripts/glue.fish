
function @P@_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l cur (commandline -ct)
    @P@_candidates "$cur" $words
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -f -k -a '(@P@_complete)'
