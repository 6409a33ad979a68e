# Sourced: starts our relay, ID server and panel on loopback with the
# development CA and keys of the build folder $build, state under
# $build/dev-servidores. The panel gets a development technician "tecnico"
# (password "senha-de-teste"; its authenticator code now:
#   "$build/servidores/painel/telvo-painel" "$build/dev-servidores/painel.json" usuario codigo tecnico
# ); after the first login, approve the computer with
#   ... painel.json dispositivo listar    and   ... dispositivo aprovar tecnico <IMPRESSAO>
# and add machines with  ... maquina nova <ID> <NOME> [CLIENTE].
#   telvo_iniciar_servidores   telvo_parar_servidores
telvo_servidores_pids=()
telvo_iniciar_servidores() {
  local d="$build/dev-servidores"
  mkdir -p "$d"; chmod 700 "$d"
  local ca="$build/ca-dev"
  for ed in zav distribuivel; do
    [ -f "$d/semente-$ed" ] || (umask 077; printf %s "telvo-dev:edicao-$ed" | openssl dgst -sha256 -binary | base64 > "$d/semente-$ed")
  done
  [ -f "$d/admin.token" ] || (umask 077; openssl rand -hex 24 > "$d/admin.token")
  cat > "$d/id.json" <<JSON
{"endereco":"127.0.0.1","porta":47444,"certificado":"$ca/servidor.pem","chave_tls":"$ca/servidor.key",
 "banco":"$d/id.sqlite","arquivo_segredos":"$d/segredos","arquivo_semente_zav":"$d/semente-zav",
 "arquivo_semente_distribuivel":"$d/semente-distribuivel","arquivo_token_admin":"$d/admin.token",
 "rele":"wss://127.0.0.1:47443/v1"}
JSON
  "$build/servidores/rele/telvo-rele" --ouvir 127.0.0.1:47443 --cert "$ca/servidor.pem" --chave "$ca/servidor.key" \
    > "$d/rele.log" 2>&1 &
  telvo_servidores_pids+=($!)
  "$build/servidores/id/telvo-id" "$d/id.json" > "$d/id.log" 2>&1 &
  telvo_servidores_pids+=($!)
  cat > "$d/painel.json" <<JSON
{"endereco":"127.0.0.1","porta":47445,"certificado":"$ca/servidor.pem","chave_tls":"$ca/servidor.key",
 "banco":"$d/painel.sqlite","servidor_id":"https://127.0.0.1:47444","nome_tls_id":"id.telvo.test",
 "raizes_id":"$ca/ca.pem","arquivo_token_admin_id":"$d/admin.token"}
JSON
  local painel="$build/servidores/painel/telvo-painel"
  if [ ! -f "$d/tecnico.totp" ]; then
    (umask 077; printf 'senha-de-teste\n' | "$painel" "$d/painel.json" usuario novo tecnico "Técnico de Teste" > "$d/tecnico.totp")
  fi
  "$painel" "$d/painel.json" > "$d/painel.log" 2>&1 &
  telvo_servidores_pids+=($!)
  sleep 1
  echo "relé: wss://127.0.0.1:47443/v1   servidor do ID: https://127.0.0.1:47444   painel: https://127.0.0.1:47445 (logs em $d)"
  echo "técnico: tecnico / senha-de-teste; código: $painel $d/painel.json usuario codigo tecnico"
}
telvo_parar_servidores() {
  for p in "${telvo_servidores_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
