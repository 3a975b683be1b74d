#!/usr/bin/env bash
# Installs, on Debian 12, every package the build and the tests need, the
# tests' Python packages (tools/requirements.txt) into .toolchain/python and
# the pinned Zig (tools/install-zig.sh) into .toolchain/. Installs only what
# is missing, so it is quick to run again. Says in one line what it
# installs; apt's and pip's own output goes to build/setup.log, whose last
# lines it shows when an installation fails.
set -euo pipefail
machinery="$(cd "$(dirname "$0")/.." && pwd)"
root="$(cd "$machinery/.." && pwd)"
mkdir -p "$root/build"
log="$root/build/setup.log"
: >"$log"
# Runs its arguments with their output in the log; on failure shows the
# log's end and stops.
logged() {
  if ! "$@" >>"$log" 2>&1; then
    echo "-- the last lines of $log:"
    tail -n 25 "$log"
    echo "setup-debian: $1 failed: see $log" >&2
    exit 1
  fi
}
# The LLVM of the version the build uses (cmake/llvm.cmake).
llvm=$(sed -nE 's/^set\(EXTLIB_LLVM_MAJOR ([0-9]+)\)$/\1/p' "$machinery/cmake/llvm.cmake")
[ -n "$llvm" ] || { echo "setup-debian: no EXTLIB_LLVM_MAJOR in machinery/cmake/llvm.cmake" >&2; exit 1; }

packages=(
  cmake ninja-build g++ git python3 python3-pip   # the build
  libgtest-dev googletest libbenchmark-dev        # tests and benchmarks (googletest: its source)
  "llvm-$llvm" "lld-$llvm"                        # reading the binaries; linking the macOS one
  gdb                                             # the VS Code launch configuration's debugger
  wine wine64                                     # running the Windows build
  qemu-user-static libc6-arm64-cross              # running the arm64 build
  clang libclang-rt-14-dev                        # sanitizers and the fuzzer
  g++-mingw-w64-x86-64 g++-aarch64-linux-gnu      # hosts built by another compiler (exception test)
  "clang-$llvm" gcc-mips-linux-gnu                # guest programs (two compilers)
  nlohmann-json3-dev                              # velkor-host reading export descriptions
  clang-format-14                                 # the code's style (.clang-format)
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian's ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  logged $sudo apt-get update -qq
  logged env DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests' Python packages, pinned in one file. The copy of that file kept
# beside them says what is installed; a changed list installs afresh.
python_dir="$root/.toolchain/python"
if ! cmp -s "$machinery/tools/requirements.txt" "$python_dir/requirements.txt"; then
  echo "== installing the Python packages of machinery/tools/requirements.txt into .toolchain/python"
  rm -rf "$python_dir"
  logged python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
    --target "$python_dir" -r "$machinery/tools/requirements.txt"
  cp "$machinery/tools/requirements.txt" "$python_dir/requirements.txt"
fi

# Unicorn's Windows DLL for the windows-x86_64 preset's velkor-host, from
# the win_amd64 wheel of the release requirements.txt pins, unpacked into
# .toolchain/unicorn-win_amd64 (cmake/guest_mode.cmake looks there), with an
# import library for it made from its exports (the wheel's unicorn.lib is
# a static library).
unicorn=$(sed -nE 's/^(unicorn==[0-9.]+)$/\1/p' "$machinery/tools/requirements.txt")
[ -n "$unicorn" ] || { echo "setup-debian: no unicorn==VERSION in machinery/tools/requirements.txt" >&2; exit 1; }
windows_unicorn="$root/.toolchain/unicorn-win_amd64"
if [ "$(cat "$windows_unicorn/version" 2>/dev/null)" != "$unicorn" ]; then
  echo "== installing $unicorn's Windows DLL into .toolchain/unicorn-win_amd64"
  rm -rf "$windows_unicorn" "$windows_unicorn.partial"
  mkdir -p "$windows_unicorn.partial"
  logged python3 -m pip download --quiet --disable-pip-version-check --only-binary=:all: \
    --platform win_amd64 --no-deps --dest "$windows_unicorn.partial" "$unicorn"
  logged python3 -m zipfile -e "$windows_unicorn.partial"/unicorn-*.whl "$windows_unicorn.partial"
  rm "$windows_unicorn.partial"/unicorn-*.whl
  lib="$windows_unicorn.partial/unicorn/lib"
  { echo "LIBRARY unicorn.dll"; echo "EXPORTS"
    "llvm-readobj-$llvm" --coff-exports "$lib/unicorn.dll" | sed -nE 's/^ *Name: (.+)$/  \1/p'
  } >"$lib/unicorn.def"
  logged "llvm-dlltool-$llvm" -m i386:x86-64 -d "$lib/unicorn.def" -l "$lib/libunicorn.dll.a"
  echo "$unicorn" >"$windows_unicorn.partial/version"
  mv "$windows_unicorn.partial" "$windows_unicorn"
fi

# The cross presets' compiler.
"$machinery/tools/install-zig.sh" --log "$log"
