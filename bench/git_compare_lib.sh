# Sourced by the comparisons of the git working copy with the git command line
# (compare_git_clone.sh, compare_git_update.sh).

# bench_program <build-dir> <target>: builds the comparison's program, in an optimised build
# (a build folder is configured RelWithDebInfo on first use; another build type is named in a
# warning, its figures say little), and prints the program's path.
bench_program() {
  local build="$1" target="$2" root type bin
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_GUI=OFF >/dev/null
  fi
  type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
  case "$type" in
    Release | RelWithDebInfo) ;;
    *) echo "warning: $build is a '${type:-no type}' build; its figures are not those of the product" >&2 ;;
  esac
  cmake --build "$build" -j2 --target "$target" >/dev/null
  bin="$build/bin/$target"
  [ -x "$bin" ] || bin="$(find "$build" -name "$target" -type f -perm -u+x | head -n1)"
  echo "$bin"
}

# run_without_log <program> [args...]: runs it with the service's log lines taken out of its
# output ("[hh:mm:ss.mmm] [file:line] [level]: ..."), so that the figures stand alone.
run_without_log() {
  "$@" 2> >(grep -v '^\[' >&2) | grep -v '^\[[0-9:.]*\] \['
}
