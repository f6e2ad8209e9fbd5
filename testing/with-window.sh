#!/usr/bin/env bash
# Runs a command with a display of its own (Xvfb), a private session bus and
# an unlocked keyring, in the environment the webview needs here: software
# rendering, no DMA-BUF renderer, no accessibility bus.
#   with-window.sh <program> [arguments...]
# The program sees LAUNCHER_TEST_WINDOW=1; the window tests skip without it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 LAUNCHER_TEST_WINDOW=1
# NO_AT_BRIDGE keeps GTK off the accessibility bus, not WebKit: a window
# would ask the session bus for it, waiting while at-spi-bus-launcher and a
# bus of its own start, and each page's web process would join it and start
# the registry. An address given up front, which nothing then connects to,
# and an empty one for the web processes leave the bus unstarted.
export AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/at-spi-bus WEBKIT_A11Y_BUS_ADDRESS=
# Xvfb would reset itself whenever its last client leaves, and drop a client
# that connects meanwhile (a window started again right after the one before
# ended, or one that replaces itself): -noreset.
exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$here/with-secret-service.sh" "$@"
