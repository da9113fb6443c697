
# Fills @P@_cands (and @P@_descs) with what fits the word being completed
# ($1), given the words between the program name and it ($2...), which are
# walked the way the parser reads them.
@P@_candidates() {
@LOCAL_OPTIONS@  local cur=$1 w c i node=0 pidx=0 ptaken=0 rest=0 stuck=0
  local pending=0 omin=0 omax=0 ohy=0 okind= otaken=0
  local @P@_node @P@_vmin @P@_vmax @P@_vhy @P@_vtrail @P@_vkind
  @P@_cands=() @P@_descs=() @P@_files=0
  shift
  while (( $# )); do
    w=$1
    shift
    if (( pending )); then
      if [[ $w != -- ]] && { (( ohy )) || [[ $w != -?* ]]; }; then
        otaken=$((otaken + 1))
        (( otaken >= omax )) && pending=0
        continue
      fi
      pending=0
    fi
    if (( rest )); then
      @P@_positional_word || stuck=1
      continue
    fi
    case $w in
      --) rest=1 ;;
      --?*=*) ;;
      --?*)
        @P@_option "$node $w" && @P@_start_option ;;
      -?*)
        i=1
        while (( i < ${#w} )); do
          c=${w:$i:1}
          i=$((i + 1))
          if @P@_option "$node -$c"; then
            # the rest of the word, if any, is the option's value
            (( i == ${#w} )) && @P@_start_option
            break
          fi
        done ;;
      *)
        if (( pidx == 0 && ptaken == 0 )) && @P@_child "$node $w"; then
          node=$@P@_node
        else
          @P@_positional_word || stuck=1
        fi ;;
    esac
  done

  # after a word the parser would reject, nothing fits
  (( stuck )) && return 0
  if (( pending )); then
    if (( otaken < omin )) || [[ $cur != -* ]]; then
      @P@_offer_kind "$okind" ''
      return 0
    fi
  fi
  if (( ! rest )); then
    case $cur in
      --?*=*)
        if @P@_option "$node ${cur%%=*}"; then
          @P@_offer_kind "$@P@_vkind" "${cur%%=*}="
        fi
        return 0 ;;
      -*)
        @P@_options "$node"
        return 0 ;;
    esac
    (( pidx == 0 && ptaken == 0 )) && @P@_subcommands "$node"
  fi
  while @P@_positional "$node $pidx"; do
    if (( ptaken < @P@_vmax )); then
      @P@_offer_kind "$@P@_vkind" ''
      break
    fi
    pidx=$((pidx + 1)) ptaken=0
  done
  return 0
}

# Makes the option just looked up the one whose values come next.
@P@_start_option() {
  pending=1 otaken=0
  omin=$@P@_vmin omax=$@P@_vmax ohy=$@P@_vhy okind=$@P@_vkind
}

# Gives the word to the positional it belongs to.
@P@_positional_word() {
  while @P@_positional "$node $pidx"; do
    if (( ptaken < @P@_vmax )); then
      ptaken=$((ptaken + 1))
      (( @P@_vtrail )) && rest=1
      return 0
    fi
    pidx=$((pidx + 1)) ptaken=0
  done
  return 1
}

@P@_offer_kind() {
  case $1 in
    '') ;;
    f) @P@_files=1 ;;
    l*) @P@_listed "${1#l}" "$2" ;;
    *) @P@_values "$1" "$2" ;;
  esac
}
