#!/usr/bin/env bash
# Under a sanitizer, every process the tests start writes its sanitizer reports into one folder
# of the build (CMake sets the log path in the tests' environment). CTest runs this after all
# other tests: it prints each report and fails when there is any.
#   scripts/sanitizer_reports.sh DIR
set -euo pipefail
dir=$1
shopt -s nullglob
reports=("$dir"/*)
if [ ${#reports[@]} -eq 0 ]; then
  echo "no sanitizer reports"
  exit 0
fi
for r in "${reports[@]}"; do
  echo "==== $(basename "$r")"
  cat "$r"
done
echo "${#reports[@]} sanitizer reports in $dir"
exit 1
