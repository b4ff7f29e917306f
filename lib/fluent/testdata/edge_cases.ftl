trailing = Hello   
after-equals =     Four
tight=value
two-lines = one
  two
blank-inside = one

  two
block =
      six
    four
        eight
first-line = first
    four
      six
brace-line = x
{ $n }
nbsp = x
select =
    { $n ->
        [one] one item
       *[other] { $n } items
    }
exact =
    { $n ->
        [0] none
        [one] one
       *[other] many
    }
among = Need { $n ->
        [one] one
       *[other] { $n }
    } chars
nested = Got { { $n } }
number = Pi { 3.140 } and { -2 }
two-vars = Step { $current } / { $total }
only = { $count }
missing = has { $nothing } here
block-select =
    { $n ->
        [few]
            several
            lines
       *[other] default
    }
