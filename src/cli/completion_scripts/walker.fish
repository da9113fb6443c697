
# What fits the word being completed ($argv[1]), given the words between the
# program name and it, which are walked the way the parser reads them.
# Prints one "candidate<TAB>description" line per candidate.
function @P@_candidates
    set -l cur $argv[1]
    set -e argv[1]
    set -l node 0
    set -l pidx 0
    set -l ptaken 0
    set -l rest 0
    set -l stuck 0
    set -l pending 0
    set -l omin 0
    set -l omax 0
    set -l ohy 0
    set -l okind -
    set -l otaken 0
    set -l vmin 0
    set -l vmax 0
    set -l vhy 0
    set -l vtrail 0
    set -l vkind -
    for w in $argv
        if test $pending = 1
            if test "x$w" != x--; and begin
                    test $ohy = 1; or not string match -q -- '-?*' $w
                end
                set otaken (math $otaken + 1)
                test $otaken -ge $omax; and set pending 0
                continue
            end
            set pending 0
        end
        if test $rest = 1
            @P@_positional_word; or set stuck 1
            continue
        end
        switch $w
            case '--'
                set rest 1
            case '--?*=*'
            case '--?*'
                @P@_option $w; and @P@_start_option
            case '-?*'
                set -l chars (string split '' -- (string sub -s 2 -- $w))
                set -l k 0
                for c in $chars
                    set k (math $k + 1)
                    if @P@_option -$c
                        # the rest of the word, if any, is the option's value
                        test $k = (count $chars); and @P@_start_option
                        break
                    end
                end
            case '*'
                set -l child (contains -i -- "$node $w" $@P@_child_keys)
                if test $pidx = 0 -a $ptaken = 0 -a -n "$child"
                    set node $@P@_child_nodes[$child]
                else
                    @P@_positional_word; or set stuck 1
                end
        end
    end

    # after a word the parser would reject, nothing fits
    test $stuck = 1; and return
    if test $pending = 1
        if test $otaken -lt $omin; or not string match -q -- '-*' $cur
            @P@_offer_kind $okind ''
            return
        end
    end
    if test $rest = 0
        switch $cur
            case '--?*=*'
                set -l name (string split -m 1 -- = $cur)[1]
                if @P@_option $name
                    @P@_offer_kind $vkind "$name="
                end
                return
            case '-*'
                @P@_options $node
                return
        end
        if test $pidx = 0 -a $ptaken = 0
            @P@_subcommands $node
        end
    end
    while @P@_positional
        if test $ptaken -lt $vmax
            @P@_offer_kind $vkind ''
            break
        end
        set pidx (math $pidx + 1)
        set ptaken 0
    end
end

# Sets vmin, vmax, vhy and vkind of the caller to what option $argv[1] of
# command $node takes; fails for flags and unknown options.
function @P@_option --no-scope-shadowing
    set -l i (contains -i -- "$node $argv[1]" $@P@_option_keys)
    or return 1
    set -l spec (string split ' ' -- $@P@_option_specs[$i])
    set vmin $spec[1]
    set vmax $spec[2]
    set vhy $spec[3]
    set vkind $spec[4]
end

# Makes the option just looked up the one whose values come next.
function @P@_start_option --no-scope-shadowing
    set pending 1
    set otaken 0
    set omin $vmin
    set omax $vmax
    set ohy $vhy
    set okind $vkind
end

# Sets vmin, vmax, vtrail and vkind of the caller to what positional $pidx of
# command $node takes; fails when there is none.
function @P@_positional --no-scope-shadowing
    set -l i (contains -i -- "$node $pidx" $@P@_positional_keys)
    or return 1
    set -l spec (string split ' ' -- $@P@_positional_specs[$i])
    set vmin $spec[1]
    set vmax $spec[2]
    set vtrail $spec[3]
    set vkind $spec[4]
end

# Gives a word to the positional it belongs to; fails when none takes it.
function @P@_positional_word --no-scope-shadowing
    while @P@_positional
        if test $ptaken -lt $vmax
            set ptaken (math $ptaken + 1)
            test $vtrail = 1; and set rest 1
            return 0
        end
        set pidx (math $pidx + 1)
        set ptaken 0
    end
    return 1
end

function @P@_offer_kind --no-scope-shadowing
    switch $argv[1]
        case -
        case f
            __fish_complete_path $cur
        case 'l*'
            @P@_listed (string sub -s 2 -- $argv[1]) $argv[2]
        case '*'
            @P@_values $argv[1] $argv[2]
    end
end

# Prints the candidates given as word-description pairs after the prefix.
function @P@_offer
    set -l pre $argv[1]
    set -e argv[1]
    while set -q argv[2]
        printf '%s%s\t%s\n' $pre $argv[1] $argv[2]
        set -e argv[1..2]
    end
end
