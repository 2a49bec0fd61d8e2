#!/usr/bin/env bash
# The quick checks, run before anything is built: Python lint and format (ruff), C++
# format (clang-format, .clang-format), and the tool's types (mypy). Their versions are
# pinned in scripts/lint-requirements.txt, so a new release cannot turn CI red by itself.
#   scripts/lint.sh           check
#   scripts/lint.sh --fix     rewrite what the formatters and ruff can mend
set -uo pipefail
cd "$(dirname "$0")/.."
fix=${1:-}
native=$(git ls-files 'native/*.cpp' 'native/*.hpp' 'native/*.h' 2>/dev/null || find native -name '*.[ch]pp' -o -name '*.h')
rc=0
if [ "$fix" = --fix ]; then
    ruff check --fix . && ruff format . && clang-format -i --style=file $native
    exit $?
fi
ruff check . || rc=1
ruff format --check . || rc=1
clang-format --dry-run -Werror --style=file $native || rc=1
mypy || rc=1
[ "$rc" -eq 0 ] && echo "lint: clean" || echo "lint: failed (scripts/lint.sh --fix mends the formatting)" >&2
exit "$rc"
