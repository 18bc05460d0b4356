#!/usr/bin/env bash
# Installs what is missing, builds Quillmet and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quillmet
exec ./build/quillmet "$@"
