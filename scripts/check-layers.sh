#!/usr/bin/env bash
# Checks the folders' layering over every `#include "..."` line of the
# product folders (tests/, bench/ and fuzz/ may include anything): a folder
# includes only itself and the folders its row names, all below it. Prints
# each offending file and line with why, and exits 1 if there is any.
# Usage: check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The layers, lowest first. A row: folder, layer, the folders it may include
# besides itself. The stages (model, measures, face, quality) share layer 3;
# the front ends (driver, batch, serve) share the top one and never include
# each other. faceprobe (driver) is built on the stages library alone.
layers='
base      1  -
cores     2  base
model     3  base cores
measures  3  base cores
face      3  base cores model
quality   3  base cores model face
record    4  base cores model measures face
input     4  base
analysis  5  base cores model measures face quality record input
workers   5  base cores
startup   6  base cores model measures face quality record input analysis workers
driver    7  base cores model measures face record
batch     7  base cores model measures face quality record input analysis workers startup
serve     7  base cores model measures face quality record input analysis workers startup
'
front_ends='driver batch serve'

folders=$(awk 'NF { print $1 }' <<<"$layers")
# shellcheck disable=SC2086
files=$(find $folders -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
[ -n "$files" ] || { echo "check-layers: no source files found"; exit 1; }

# shellcheck disable=SC2086
awk -v layers="$layers" -v front_ends="$front_ends" '
  BEGIN {
    n = split(layers, rows, "\n")
    for (i = 1; i <= n; i++) {
      if (split(rows[i], f, " ") < 2) continue
      layer[f[1]] = f[2]
      for (j = 3; j in f; j++) if (f[j] != "-") allowed[f[1], f[j]] = 1
    }
    split(front_ends, fe, " ")
    for (i in fe) front[fe[i]] = 1
  }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    from = FILENAME
    sub(/\/.*/, "", from)
    target = $0
    sub(/^[^"]*"/, "", target)
    sub(/".*/, "", target)
    to = target
    if (to !~ /\//) {
      printf "%s:%d: includes \"%s\", which names no folder\n", FILENAME, FNR, target
      bad++
      next
    }
    sub(/\/.*/, "", to)
    if (to == from || (from, to) in allowed) next
    if (!(to in layer))
      why = "a folder not in the layer table"
    else if ((from in front) && (to in front))
      why = "a front end includes another front end"
    else if (layer[to] > layer[from])
      why = to "/ (layer " layer[to] ") is above " from "/ (layer " layer[from] ")"
    else
      why = from "/ may include only: " allowed_list(from)
    printf "%s:%d: includes \"%s\": %s\n", FILENAME, FNR, target, why
    bad++
  }
  function allowed_list(folder,    k, parts, out) {
    out = ""
    for (k in allowed) {
      split(k, parts, SUBSEP)
      if (parts[1] == folder) out = out (out == "" ? "" : " ") parts[2]
    }
    return out == "" ? "itself" : out
  }
  END {
    if (bad) {
      printf "check-layers: %d include(s) break the layering (table at the top of scripts/check-layers.sh)\n", bad
      exit 1
    }
  }
' $files
echo "check-layers: $(wc -l <<<"$files") files of $(wc -w <<<"$folders") folders keep the layering"
