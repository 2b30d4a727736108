#!/usr/bin/env bash
# Installs what is needed, builds the sanitizer configuration (AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
    bash scripts/install-deps.sh
else
    sudo bash scripts/install-deps.sh
fi

# House style: every C++ file as clang-format (.clang-format) writes it.
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
    echo "test.sh: run clang-format -i on the files above" >&2
    exit 1
fi

# The sanitizer preset treats warnings as errors.
cmake --preset sanitize
cmake --build --preset sanitize -j "$(nproc)"
ctest --preset sanitize -j "$(nproc)"

# The page pipeline and the parallel export under ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan -j "$(nproc)"
