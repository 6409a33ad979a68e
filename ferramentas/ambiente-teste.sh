# Sourced by the test and run scripts: a private X display (Xvfb) and a
# PulseAudio with a null sink when none is running.
#   telvo_iniciar_ambiente [sem-tela]   sem-tela: no private display (runs for
#                                       a person, who could not see it)
telvo_pids=()
telvo_iniciar_ambiente() {
  if [ -z "${DISPLAY:-}" ] && [ "${1:-}" != "sem-tela" ]; then
    local n=77
    while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; do n=$((n+1)); done
    # -noreset: without it the server resets whenever its last client leaves,
    # and a test connecting at that moment finds no display.
    Xvfb :$n -screen 0 1280x720x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    telvo_pids+=($!)
    export DISPLAY=:$n
    for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
  fi
  if command -v pulseaudio >/dev/null && ! pactl info >/dev/null 2>&1; then
    pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false \
      --load="module-null-sink sink_name=telvo_nulo" >/dev/null 2>&1 || true
  fi
}
telvo_parar_ambiente() {
  for p in "${telvo_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
