#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the source files in
# src/ that the build's compilation database lists. The kept checks are
# errors, so any finding fails the step.
#
#   scripts/lint.sh [build-dir [file-regex ...]]
#                   build-dir defaults to build, configured and built first,
#                   since sources include generated headers; file regexes
#                   lint exactly the matching sources
#
# Without file regexes only what can have changed since the last tree that
# passed is linted: the sources that differ from it and those that include a
# header (or a header generated from a file) that differs. That tree is the
# one recorded in build-dir/lint-passed by the last run that passed; in a
# build tree without one, the commit where this branch left its upstream
# (CI lints every commit it takes). A change to .clang-tidy, this script, a
# CMakeLists.txt, cmake/ or a file configured from src/ (compiler flags,
# generated headers), or another clang-tidy, lints everything.
#
#   LINT_FULL=1     lint every source whatever the record says (CI)
#   LINT_JOBS=n     parallel clang-tidy runs (default: the cores, at most 6)
# Exits non-zero on any finding or when clang-tidy cannot parse a file.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
shift || true
files=("$@")
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json; configure and build first" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
record=$build/lint-passed
tidy_version=$(clang-tidy-19 --version | sed -n 's/.*version \([0-9][0-9.]*\).*/\1/p' | head -1)
# Everything that decides what clang-tidy reports on a source besides the
# sources themselves.
whole_run_paths=(.clang-tidy scripts/lint.sh CMakeLists.txt cmake ':(glob)src/**/CMakeLists.txt' ':(glob)src/**/*.cmake'
  ':(glob)src/**/*.in')

# The tree of the work tree as it stands (tracked, changed and new files under
# the paths that matter), written through a private index so that the real
# one and the branch are left alone.
work_tree() {
  local index
  index=$(mktemp)
  cp "$(git rev-parse --git-path index)" "$index"
  GIT_INDEX_FILE=$index git add -A -- src
  local path
  # One at a time: a path that is neither in the tree nor in the index is
  # refused, and has nothing to record.
  for path in "${whole_run_paths[@]}"; do
    GIT_INDEX_FILE=$index git add -A -- "$path" 2>/dev/null || true
  done
  GIT_INDEX_FILE=$index git write-tree
  rm -f "$index"
}

# The tree counted as passed, or nothing when there is none to compare with.
passed_tree() {
  if [ -f "$record" ]; then
    local tree version
    read -r tree version <"$record" || true
    if [ "$version" = "$tidy_version" ] && git cat-file -e "$tree^{tree}" 2>/dev/null; then
      echo "$tree"
      return
    fi
  fi
  local upstream
  for upstream in '@{upstream}' origin/HEAD; do
    if git rev-parse -q --verify "$upstream^{commit}" >/dev/null 2>&1; then
      git merge-base HEAD "$upstream" 2>/dev/null || true
      return
    fi
  done
}

# The sources in the compilation database that include one of the files
# named (absolute paths), or are one. A file that no object
# reads, such as a page script, counts through what the build makes of it.
affected_sources() {
  python3 - "$build" "$@" <<'PY'
import json, os, subprocess, sys

build = os.path.realpath(sys.argv[1])
resolved = {}


# Headers are read through the include roots' links in the build tree: each
# path as the file it names.
def absolute(path):
    if path not in resolved:
        resolved[path] = os.path.realpath(path if os.path.isabs(path) else os.path.join(build, path))
    return resolved[path]

# Each object's inputs as the compiler reported them in the last build.
deps = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True, check=True).stdout
objects, read = [], set()
for line in deps.splitlines():
    if line and not line[0].isspace():
        if read:
            objects.append(read)
        read = set()
    elif line.strip():
        read.add(absolute(line.strip()))
if read:
    objects.append(read)
known = set().union(*objects) if objects else set()
changed = {absolute(path) for path in sys.argv[2:]}
sources = {absolute(os.path.join(e["directory"], e["file"]))
           for e in json.load(open(os.path.join(build, "compile_commands.json")))}

# Outputs made from a changed file that no object reads (generated headers), followed
# to what objects read.
pending = [path for path in changed if path not in known and path not in sources]
seen = set(changed)
while pending:
    path = pending.pop()
    # Nodes in the build tree go by their paths relative to it.
    node = os.path.relpath(path, build) if path.startswith(build + "/") else path
    query = subprocess.run(["ninja", "-C", build, "-t", "query", node], capture_output=True, text=True)
    lines = query.stdout.splitlines()
    if "  outputs:" not in lines:
        continue
    outputs = []
    for line in lines[lines.index("  outputs:") + 1:]:
        if not line.startswith("    "):
            break
        outputs.append(line)
    for output in outputs:
        output = absolute(output.strip())
        if output not in seen:
            seen.add(output)
            changed.add(output)
            if output not in known:
                pending.append(output)

hit = {path for path in changed if path in sources}
for read in objects:
    if read & changed:
        hit |= read & sources
for path in sorted(hit):
    print(path)
PY
}

stamp=
select=0
if [ ${#files[@]} -eq 0 ]; then
  # Generated sources in the build tree are not ours to lint: only the files
  # under src/ of this checkout.
  files=("^$root/src/")
  select=1
fi
if [ "$select" = 1 ] && ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "lint: every source (not a git checkout)"
elif [ "$select" = 1 ]; then
  tree=$(work_tree)
  stamp=$tree
  base=
  [ "${LINT_FULL:-0}" = 1 ] || base=$(passed_tree)
  if [ -z "$base" ]; then
    echo "lint: every source"
  elif [ -n "$(git diff-tree -r --name-only "$base" "$tree" -- "${whole_run_paths[@]}")" ]; then
    echo "lint: every source (the lint settings or the build changed since $base)"
  else
    mapfile -t changed < <(git diff-tree -r --name-only --no-renames "$base" "$tree" -- src)
    mapfile -t sources < <(affected_sources "${changed[@]/#/$root/}" | grep "^$root/src/" || true)
    if [ ${#sources[@]} -eq 0 ]; then
      echo "lint: no source differs from $base"
      echo "$stamp $tidy_version" >"$record"
      exit 0
    fi
    echo "lint: ${#sources[@]} sources that differ from $base or read what does"
    files=()
    for source in "${sources[@]}"; do
      files+=("^$(printf '%s' "$source" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$")
    done
  fi
fi
jobs=${LINT_JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
# The findings only: not each file's command line nor clang-tidy's counts of
# what it suppressed in system headers.
set +e
run-clang-tidy-19 -p "$build" -j "$jobs" -quiet -clang-tidy-binary clang-tidy-19 "${files[@]}" 2>&1 |
  grep --line-buffered -v -E -e '^\[ *[0-9]+/[0-9]+\]\[[0-9.]+s\] clang-tidy' -e '^[0-9]+ warnings? generated\.$' \
    -e '^Suppressed [0-9]+ warnings' -e '^Use -(header-filter|system-headers)' -e '^$'
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy found problems (see above)" >&2
elif [ -n "$stamp" ]; then
  echo "$stamp $tidy_version" >"$record"
fi
exit "$status"
