#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project.
# A no-op when everything is already there.
set -euo pipefail

# libssl-dev: the tests' second TLS peer of the driver (OpenSSL); nothing
# that ships links it. python3: the structure checks of the tests
# (tests/structure, standard library only).
packages=(cmake g++ ninja-build pkg-config libgtest-dev libmbedtls-dev libsqlite3-dev libssl-dev python3)
case "${1:-}" in
--training)
    # Training and report tools only; the build and the tests never need these
    # (zlib: the PNG pictures of the synthetic-finger report tools;
    # matplotlib: the plots of the synthetic-against-real pair report).
    packages+=(python3-torch python3-numpy python3-sklearn python3-matplotlib zlib1g-dev)
    ;;
--bench)
    # The accuracy benchmark's DET picture (PNG, zlib compression).
    packages+=(zlib1g-dev)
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
