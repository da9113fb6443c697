
@P@_offer() {
  local pre=$1 w
  shift
  for w; do
    @P@_cands+=("$pre$w")
  done
}

@P@() {
  local -a @P@_cands=() @P@_descs=() words=()
  local @P@_files=0 w i touching cur keep breaks
  local line=${COMP_LINE:0:COMP_POINT}
  # readline splits words at ":" and "=" too (a device serial 10.0.0.5:5555,
  # --name=value); glue the pieces back so that the words are walked as
  # typed.
  line=${line#*"${COMP_WORDS[0]}"}
  for (( i = 1; i <= COMP_CWORD; i++ )); do
    w=${COMP_WORDS[i]}
    touching=1
    if [[ $line == [[:space:]]* ]]; then
      touching=0
      line=${line#"${line%%[![:space:]]*}"}
    fi
    line=${line#"$w"}
    if (( touching && ${#words[@]} )) && [[ $w == [:=]* || ${words[${#words[@]}-1]} == *[:=] ]]; then
      words[${#words[@]}-1]+=$w
    else
      words+=("$w")
    fi
  done
  cur=${words[${#words[@]}-1]}
  unset 'words[${#words[@]}-1]'
  @P@_candidates "$cur" "${words[@]}"
  # readline replaces only what follows the last break character
  breaks=${COMP_WORDBREAKS//[^:=]/}
  keep=
  [[ -n $breaks && $cur == *["$breaks"]* ]] && keep=${cur%"${cur##*["$breaks"]}"}
  COMPREPLY=()
  for w in "${@P@_cands[@]}"; do
    [[ $w == "$cur"* ]] && COMPREPLY+=("${w#"$keep"}")
  done
  if (( @P@_files )); then
    compopt -o filenames 2>/dev/null
    while IFS= read -r w; do
      COMPREPLY+=("$w")
    done < <(compgen -f -- "${cur#"$keep"}")
  fi
  return 0
}

complete -o nosort -F @P@ @PROGRAM@ 2>/dev/null || complete -F @P@ @PROGRAM@
