#!/usr/bin/env bash
# Regenerates data/mean_face.txt, the 3D face of the named head pose and the
# weights of its landmarks, fitted to the pose yardstick's labelled faces
# (../shared/data/pose-yardstick/faces.tsv); see model/make_mean_face.cpp.
# Usage: make-mean-face.sh [BUILD] [OUTPUT] [FACES_TSV]   (BUILD default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=${2:-$here/data/mean_face.txt}
faces=${3:-$here/../shared/data/pose-yardstick/faces.tsv}
cmake --build "$build" --target make_mean_face >/dev/null
"$build/make_mean_face" "$faces" "$out.tmp"
mv "$out.tmp" "$out"
