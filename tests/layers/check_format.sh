#!/bin/sh
# check_format.sh SOURCE_DIR: every C and C++ file of the tree is formatted
# as .clang-format says (Debian's clang-format 14).
set -eu
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
else
  files=$(find src include tools sim tests bench fuzz examples python \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print)
fi
# shellcheck disable=SC2086
if ! clang-format --dry-run -Werror $files; then
  echo "check_format: run clang-format -i on the files above"
  exit 1
fi
