#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project.
# A no-op when everything is already there.
set -euo pipefail

# libssl-dev: the tests' second TLS peer of the driver (OpenSSL); nothing
# that ships links it. python3: the structure checks of the tests
# (tests/structure, standard library only). python3-numpy: the training
# tools' own checks that the tests run with /usr/bin/python3 (the Python
# reference of the decision against the matcher, the training's and the
# liveness tool's checks); none of them needs torch. libcli11-dev: the
# command lines of the tools.
# The tools' kit (nothing that ships links it): nlohmann-json3-dev for JSON,
# libpng-dev for pictures, libboost-math-dev for confidence bounds, and
# libfreetype-dev with fonts-dejavu-core for the text in pictures.
packages=(cmake g++ ninja-build pkg-config libgtest-dev libmbedtls-dev libsqlite3-dev libssl-dev
    nlohmann-json3-dev libpng-dev libboost-math-dev libfreetype-dev fonts-dejavu-core python3
    python3-numpy libcli11-dev)
case "${1:-}" in
--training)
    # Training and report tools only; the build and the tests never need these
    # (matplotlib: the plots of the synthetic-against-real pair report).
    packages+=(python3-torch python3-sklearn python3-matplotlib)
    ;;
--bench)
    # Everything the benchmarks need is in the base list.
    ;;
--fuzz)
    # The fuzz configuration only (scripts/fuzz.sh): clang and its runtime
    # libraries (libFuzzer, the sanitizers).
    packages+=(clang libclang-rt-dev)
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root or sudo to install ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
