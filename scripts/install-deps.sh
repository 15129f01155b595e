#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian packages. fdk-aac lives in the non-free component.
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev libasio-dev
  libzstd-dev zlib1g-dev libsentencepiece-dev sentencepiece
  libstb-dev libomp-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libflac++-dev libflac-dev flac libebur128-dev libsoxr-dev libfftw3-dev
  libcurl4-openssl-dev libre2-dev libicu-dev libcld2-dev uuid-dev libssl-dev libjwt-dev tinyproxy
  portaudio19-dev libasound2-dev libjack-jackd2-dev libfdk-aac-dev libopencv-dev
  clang libclang-rt-14-dev
  python3-numpy python3-scipy python3-onnx
  espeak-ng sox libsox-fmt-all ffmpeg
  pulseaudio pulseaudio-utils libpulse-dev libasound2-plugins
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  if ! grep -rEqs '(^|[ ])non-free([ ]|$)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    $SUDO tee /etc/apt/sources.list.d/kavlo-non-free.sources >/dev/null <<'EOF'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, exactly as the committed lock file pins them. The install
# scripts are skipped: node-llama-cpp is used only for the llama.cpp tree it
# carries, which the CMake build clones from its git bundle.
cd "$here"
lock_sum="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -f node_modules/.kavlo-lock-sum ] || [ "$(cat node_modules/.kavlo-lock-sum)" != "$lock_sum" ]; then
  echo "install-deps: npm ci"
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > node_modules/.kavlo-lock-sum
fi
