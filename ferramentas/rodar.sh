#!/usr/bin/env bash
# Telvo's main job on the build's defaults: installs what is missing, builds,
# starts our relay and ID server on loopback, and runs telvo2.
#
#   ferramentas/rodar.sh                  the main window: this computer's ID,
#                                         its agent, consent, settings
#   ferramentas/rodar.sh --demonstracao   a whole session on this one machine:
#                                         the main window, and a technician's
#                                         session window that dials it through
#                                         our servers (accept it in the main
#                                         window: both show the same code)
#   ferramentas/rodar.sh ARGS...          telvo2 with these arguments (a link)
#
# Without a display nothing opens on a hidden screen: the main window runs on
# this terminal (its ID and state are printed, a question is answered with s
# or n), and anything else stops with the reason. Ctrl+C or closing the
# window ends all.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/.." && pwd)
build=${TELVO_BUILD:-$raiz/build}
demonstracao=0
if [ "${1:-}" = "--demonstracao" ]; then
  demonstracao=1
  shift
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "A demonstração abre duas janelas e precisa de uma tela gráfica (DISPLAY). Sem tela, rode ferramentas/rodar.sh sem argumentos: a janela principal roda no terminal." >&2
    exit 1
  fi
fi
bash "$raiz/ferramentas/preparar.sh" "$build"
source "$raiz/ferramentas/ambiente-teste.sh"
source "$raiz/ferramentas/servidores-dev.sh"
filhos=()
parar_tudo() {
  for p in "${filhos[@]}"; do kill "$p" 2>/dev/null || true; done
  telvo_parar_servidores
  telvo_parar_ambiente
}
trap parar_tudo EXIT
telvo_iniciar_ambiente sem-tela
telvo_iniciar_servidores
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
exe="$build/programa/telvo2/telvo2"

if [ "$demonstracao" -eq 0 ]; then
  "$exe" "$@"
  exit $?
fi

# The demonstration: the main window first, then a session for its ID.
d="$build/dev-servidores"
log="$d/principal.log"
"$exe" 2> >(tee "$log" >&2) &
principal=$!
filhos+=($principal)
id=""
for _ in $(seq 150); do
  id=$(sed -n 's/.*na hora: no ar com o ID \([0-9]\{9\}\).*/\1/p' "$log" 2>/dev/null | tail -1)
  [ -n "$id" ] && break
  kill -0 "$principal" 2>/dev/null || { echo "a janela principal fechou antes de ter um ID" >&2; exit 1; }
  sleep 0.2
done
[ -n "$id" ] || { echo "a janela principal não recebeu um ID do servidor (veja $log e $d/id.log)" >&2; exit 1; }
chave=$("$build/testes/telvo_chave_dispositivo")
resposta=$(curl -sS --cacert "$build/ca-dev/ca.pem" --resolve id.telvo.test:47444:127.0.0.1 \
  -H "Authorization: Bearer $(cat "$d/admin.token")" -H 'Content-Type: application/json' \
  -d "{\"maquina\":\"$id\",\"modo\":\"mexer\",\"quem\":\"Técnico da demonstração\",\"tec_disps\":[{\"chave\":\"$chave\"}],\"pode\":{\"entrada\":true,\"area\":true,\"audio\":true}}" \
  https://id.telvo.test:47444/v1/admin/sessao)
link=$(printf %s "$resposta" | sed -n 's/.*"link":"\(zav:\/\/sessao\/[A-Za-z0-9_.-]*\)".*/\1/p')
[ -n "$link" ] || { echo "o servidor do ID não deu a sessão: $resposta" >&2; exit 1; }
echo "Sessão pedida para o ID $id. Aceite o pedido na janela principal: o código é o mesmo nas duas janelas."
"$exe" "$link" &
filhos+=($!)
wait "$principal" || true
