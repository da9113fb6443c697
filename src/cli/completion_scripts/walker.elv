
  # What fits the word being completed (the last word), given the words
  # between the program name and it, which are walked the way the parser
  # reads them.
  fn complete {|@words|
    var cur = $words[-1]
    var node = '0'
    var pidx ptaken = (num 0) (num 0)
    var rest stuck pending = $false $false $false
    var omin omax ohy okind otaken = 0 0 $false '' (num 0)

    fn is-option {|w| and (str:has-prefix $w -) (> (count $w) 1) }
    # The positional the next word goes to, or $nil.
    fn next-positional {
      while (has-key $positionals $node' '$pidx) {
        var p = $positionals[$node' '$pidx]
        if (< $ptaken $p[1]) {
          put $p
          return
        }
        set pidx ptaken = (+ $pidx 1) (num 0)
      }
      put $nil
    }
    fn take-positional {
      var p = (next-positional)
      if (eq $p $nil) {
        set stuck = $true
      } else {
        set ptaken = (+ $ptaken 1)
        if $p[2] { set rest = $true }
      }
    }
    fn start-option {|spec|
      set pending otaken = $true (num 0)
      set omin omax ohy okind = $@spec
    }
    fn offer {|pre list|
      for c $list {
        var display = $pre$c[0]
        if (not-eq $c[1] '') { set display = $display'  '$c[1] }
        edit:complex-candidate $pre$c[0] &display=$display
      }
    }
    fn offer-kind {|kind pre|
      if (eq $kind f) {
        edit:complete-filename $cur
      } elif (and (str:has-prefix $kind l) (has-key $listings (str:trim-prefix $kind l))) {
        # The program's own lines "VALUE<TAB>NOTE"; a run that fails offers nothing.
        var l = $listings[(str:trim-prefix $kind l)]
        var run-words run-env = $l[0] $l[1]
        var listed = []
        try {
          set listed = [(e:env $@run-env $@run-words 2>/dev/null </dev/null | from-lines)]
        } catch { }
        for line $listed {
          var parts = [(str:split "\t" $line)]
          if (>= (count $parts) 2) { offer $pre [[$parts[0] $parts[1]]] }
        }
      } elif (has-key $value-sets $kind) {
        offer $pre $value-sets[$kind]
      }
    }

    for w $words[1..-1] {
      if $pending {
        if (and (not-eq $w --) (or $ohy (not (is-option $w)))) {
          set otaken = (+ $otaken 1)
          if (>= $otaken $omax) { set pending = $false }
          continue
        }
        set pending = $false
      }
      if $rest {
        take-positional
      } elif (eq $w --) {
        set rest = $true
      } elif (and (str:has-prefix $w --) (> (count $w) 2)) {
        if (and (not (str:contains $w =)) (has-key $options $node' '$w)) {
          start-option $options[$node' '$w]
        }
      } elif (is-option $w) {
        var chars = [(str:split '' $w[1..])]
        for i [(range (count $chars))] {
          var key = $node' -'$chars[$i]
          if (has-key $options $key) {
            # the rest of the word, if any, is the option's value
            if (== $i (- (count $chars) 1)) { start-option $options[$key] }
            break
          }
        }
      } elif (and (== $pidx 0) (== $ptaken 0) (has-key $children $node' '$w)) {
        set node = $children[$node' '$w]
        set pidx ptaken = (num 0) (num 0)
      } else {
        take-positional
      }
    }

    # after a word the parser would reject, nothing fits
    if $stuck { return }
    if (and $pending (or (< $otaken $omin) (not (str:has-prefix $cur -)))) {
      offer-kind $okind ''
      return
    }
    if (not $rest) {
      if (and (str:has-prefix $cur --) (str:contains $cur =)) {
        var name = (str:split &max=2 = $cur | take 1)
        if (has-key $options $node' '$name) {
          offer-kind $options[$node' '$name][3] $name'='
        }
        return
      }
      if (str:has-prefix $cur -) {
        if (has-key $option-offers $node) { offer '' $option-offers[$node] }
        return
      }
      if (and (== $pidx 0) (== $ptaken 0) (has-key $subcommands $node)) {
        offer '' $subcommands[$node]
      }
    }
    var p = (next-positional)
    if (not-eq $p $nil) { offer-kind $p[3] '' }
  }
  put $complete~
})
