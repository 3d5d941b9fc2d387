#!/usr/bin/env bash
# Checks that every tracked .cpp and .h file is as clang-format (.clang-format
# at the top) would write it. Prints each file that is not, with the first of
# clang-format's complaints about it, and exits 1 if there is any.
# Usage: check-format.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
EXTRA_PACKAGES=clang-format "$here/scripts/setup-deps.sh" extra >&2

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
[ "${#files[@]}" -gt 0 ] || { echo "check-format: no tracked .cpp or .h file"; exit 1; }
# One run over them all; its complaints name each file as FILE:LINE:COL.
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1 >/dev/null) || true
mapfile -t offenders < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
  <<<"$report" | sort -u)
if [ "${#offenders[@]}" -eq 0 ] && [ -n "$report" ]; then
  echo "$report"
  echo "check-format: clang-format failed"
  exit 1
fi
for file in "${offenders[@]}"; do
  echo "$file: not formatted; first difference:"
  grep -m1 -A2 -F "$file:" <<<"$report" | sed 's/^/  /'
done
if [ "${#offenders[@]}" -gt 0 ]; then
  echo "check-format: ${#offenders[@]} of ${#files[@]} files need clang-format -i:"
  printf '  %s\n' "${offenders[@]}"
  exit 1
fi
echo "check-format: the ${#files[@]} tracked .cpp and .h files are clang-format clean ($(clang-format --version | grep -o 'version [0-9.]*'))"
