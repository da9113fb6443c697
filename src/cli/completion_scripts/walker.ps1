
    # Row of $table (rows of $width items) whose first item is $key, as the
    # index of that item; -1 when there is none.
    function Find-Row($table, $width, $key) {
        for ($i = 0; $i -lt $table.Count; $i += $width) {
            if ($table[$i] -ceq $key) { return $i }
        }
        return -1
    }
    # Row of the positional that the next word of command $node goes to,
    # counting from positional $pidx of which $ptaken values are given.
    function Find-Positional($node, $pidx, $ptaken) {
        while ($true) {
            $row = Find-Row $positionals 5 "$node $pidx"
            if ($row -lt 0) { return -1 }
            if ($ptaken -lt $positionals[$row + 2]) { return $row }
            $pidx++
            $ptaken = 0
        }
    }
    $cands = [System.Collections.Generic.List[string]]::new()
    $descs = [System.Collections.Generic.List[string]]::new()
    function Add-Offers($table, $key, $pre) {
        for ($i = 0; $i -lt $table.Count; $i += 3) {
            if ($table[$i] -ceq $key) {
                $cands.Add($pre + $table[$i + 1])
                $descs.Add($table[$i + 2])
            }
        }
    }
    function Add-Kind($kind, $pre) {
        # file names are what PowerShell offers when nothing is returned
        if ($kind.StartsWith('l')) {
            # The program's own lines "VALUE<TAB>NOTE", with its variables set
            # for the run; a run that fails offers nothing.
            $row = Find-Row $listings 3 $kind.Substring(1)
            if ($row -lt 0) { return }
            $saved = @{}
            foreach ($pair in $listings[$row + 2]) {
                $name, $value = "$pair".Split('=', 2)
                $saved[$name] = [Environment]::GetEnvironmentVariable($name)
                [Environment]::SetEnvironmentVariable($name, $value)
            }
            try {
                $words = $listings[$row + 1]
                foreach ($line in (& $words[0] $words[1..($words.Count - 1)] 2>$null)) {
                    $parts = "$line".Split("`t", 2)
                    if ($parts.Count -eq 2) {
                        $cands.Add($pre + $parts[0])
                        $descs.Add($parts[1])
                    }
                }
            } catch {
            } finally {
                foreach ($name in $saved.Keys) {
                    [Environment]::SetEnvironmentVariable($name, $saved[$name])
                }
            }
        } elseif ($kind -ne '' -and $kind -ne 'f') {
            Add-Offers $valueSets $kind $pre
        }
    }

    $ordinal = [System.StringComparison]::Ordinal
    $cur = "$wordToComplete"
    $typed = @()
    foreach ($e in $commandAst.CommandElements) {
        if ($e.Extent.EndOffset -ge $cursorPosition) { break }
        if ($e -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $typed += $e.Value
        } else {
            $typed += $e.Extent.Text
        }
    }

    # Walk the words between the program name and the cursor the way the
    # parser reads them.
    $node = '0'
    $pidx = 0; $ptaken = 0
    $rest = $false; $stuck = $false; $pending = $false
    $omin = 0; $omax = 0; $ohy = 0; $okind = ''; $otaken = 0
    for ($k = 1; $k -lt $typed.Count; $k++) {
        $w = [string]$typed[$k]
        $isOption = $w.Length -gt 1 -and $w.StartsWith('-', $ordinal)
        if ($pending) {
            if ($w -cne '--' -and ($ohy -eq 1 -or -not $isOption)) {
                $otaken++
                if ($otaken -ge $omax) { $pending = $false }
                continue
            }
            $pending = $false
        }
        $spec = -1
        if (-not $rest -and $w -ceq '--') {
            $rest = $true
        } elseif (-not $rest -and $w.Length -gt 2 -and $w.StartsWith('--', $ordinal)) {
            if (-not $w.Contains('=')) { $spec = Find-Row $options 5 "$node $w" }
        } elseif (-not $rest -and $isOption) {
            $chars = $w.Substring(1).ToCharArray()
            for ($c = 0; $c -lt $chars.Count; $c++) {
                $row = Find-Row $options 5 ("$node -" + $chars[$c])
                if ($row -ge 0) {
                    # the rest of the word, if any, is the option's value
                    if ($c -eq $chars.Count - 1) { $spec = $row }
                    break
                }
            }
        } else {
            $child = -1
            if (-not $rest -and $pidx -eq 0 -and $ptaken -eq 0) { $child = Find-Row $children 2 "$node $w" }
            if ($child -ge 0) {
                $node = $children[$child + 1]
            } else {
                $row = Find-Positional $node $pidx $ptaken
                if ($row -lt 0) {
                    $stuck = $true
                } else {
                    $at = [int]($positionals[$row].Split(' ')[1])
                    if ($at -ne $pidx) { $pidx = $at; $ptaken = 0 }
                    $ptaken++
                    if ($positionals[$row + 3] -eq 1) { $rest = $true }
                }
            }
        }
        if ($spec -ge 0) {
            $pending = $true; $otaken = 0
            $omin = $options[$spec + 1]; $omax = $options[$spec + 2]
            $ohy = $options[$spec + 3]; $okind = $options[$spec + 4]
        }
    }

    # after a word the parser would reject, nothing fits
    if ($stuck) { return }
    if ($pending -and ($otaken -lt $omin -or -not $cur.StartsWith('-', $ordinal))) {
        Add-Kind $okind ''
    } elseif (-not $rest -and $cur.StartsWith('--', $ordinal) -and $cur.Contains('=')) {
        $name = $cur.Substring(0, $cur.IndexOf([char]'='))
        $spec = Find-Row $options 5 "$node $name"
        if ($spec -ge 0) { Add-Kind $options[$spec + 4] ($name + '=') }
    } elseif (-not $rest -and $cur.StartsWith('-', $ordinal)) {
        Add-Offers $optionOffers $node ''
    } else {
        if (-not $rest -and $pidx -eq 0 -and $ptaken -eq 0) { Add-Offers $subcommands $node '' }
        $row = Find-Positional $node $pidx $ptaken
        if ($row -ge 0) { Add-Kind $positionals[$row + 4] '' }
    }
    for ($i = 0; $i -lt $cands.Count; $i++) {
        if ($cands[$i].StartsWith($cur, $ordinal)) {
            $tip = $cands[$i]
            if ($descs[$i]) { $tip = $descs[$i] }
            [System.Management.Automation.CompletionResult]::new($cands[$i], $cands[$i], 'ParameterValue', $tip)
        }
    }
}
