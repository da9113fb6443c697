
@P@_offer() {
  local pre=$1
  shift
  while (( $# )); do
    @P@_cands+=("$pre$1")
    @P@_descs+=("$2")
    shift 2
  done
}

@P@() {
  emulate -L zsh
  local -a @P@_cands @P@_descs shown
  local @P@_files=0 i width=0
  @P@_candidates "$words[CURRENT]" "${(@)words[2,CURRENT-1]}"
  if (( $#@P@_cands )); then
    for i in {1..$#@P@_cands}; do
      (( $#@P@_cands[i] > width )) && width=$#@P@_cands[i]
    done
    for i in {1..$#@P@_cands}; do
      if [[ -n $@P@_descs[i] ]]; then
        shown+=("${(r:width:)@P@_cands[i]}  -- $@P@_descs[i]")
      else
        shown+=("$@P@_cands[i]")
      fi
    done
    compadd -V @PROGRAM@ -l -d shown -a @P@_cands
  fi
  (( @P@_files )) && _files
  return 0
}

if [[ $funcstack[1] == @P@ ]]; then
  @P@ "$@"
elif (( $+functions[compdef] )); then
  compdef @P@ @PROGRAM@
fi
