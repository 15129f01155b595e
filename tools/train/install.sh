#!/usr/bin/env bash
# Installs what the model-training tool needs (not needed to build or run the product).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  python3 python3-numpy python3-torch python3-torchaudio libopenblas0-pthread \
  espeak-ng sox
# Debian's torch links the reference BLAS through the alternatives system; prefer OpenBLAS.
lib=$(ls /usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3 2>/dev/null || true)
if [ -n "$lib" ]; then
  $SUDO update-alternatives --set libblas.so.3-x86_64-linux-gnu "$lib" || true
  lap=/usr/lib/x86_64-linux-gnu/openblas-pthread/liblapack.so.3
  [ -e "$lap" ] && $SUDO update-alternatives --set liblapack.so.3-x86_64-linux-gnu "$lap" || true
fi
/usr/bin/python3 -c 'import torch, torchaudio; print("torch", torch.__version__, "torchaudio", torchaudio.__version__)'
