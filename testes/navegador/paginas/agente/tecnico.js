// The technician's end for the agent's end-to-end tests: joins the real relay
// with the session ticket, offers, proves with WebCrypto (maker's edition) or
// runs the password exchange through the harness (window.__cpace), and
// records what the agent says. window.__r holds the record; window.chat(t),
// window.entrada(tipo, corpo) and window.sair() act on the open session.
//
// Distributable edition without a password (cfg.semSenha): the technician
// has only the 6-digit code to read out to the person, who compares it when
// asked; the page then trusts on the code alone and waits for consent.
// Consent states are recorded as they arrive; a refusal ends the attempt at
// once, a release counts only once the connection is trusted.
'use strict';

// cfg: {url (relay base), bilhete, sessao, edicao, chaveAgente (b64 SPKI),
//       chaveTecnicoJwk, semSenha, prazoMs}. Resolves when the session is released or
// has failed or closed.
window.iniciar = async function iniciar(cfg) {
  const r = window.__r = {
    estado: 'abrindo', pareado: false, confiavel: false, liberado: false, codigo: '', erro: '',
    fechado: false, releFechou: false, aceites: [], controles: [], tInicio: performance.now(), tLiberado: 0,
  };
  let resolver;
  const fim = new Promise((res) => { resolver = res; });
  let terminado = false;
  const falhar = (motivo) => {
    if (!r.erro) r.erro = motivo;
    r.fechado = true;
    if (terminado) return;
    terminado = true;
    try { pc && pc.close(); } catch (_) {}
    try { ws.close(); } catch (_) {}
    resolver(r);
  };

  let pc = null;
  let controle = null;
  let entrada = null;
  const ws = new WebSocket(cfg.url + '/rele/tecnico');
  const enviar = (obj) => { if (ws.readyState === 1) ws.send(JSON.stringify(obj)); };
  ws.onopen = () => ws.send(cfg.bilhete);
  ws.onclose = () => { r.releFechou = true; if (!r.liberado) falhar(r.erro || 'o relé fechou'); };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== 'string') return;
    let j;
    try { j = JSON.parse(ev.data); } catch (_) { return; }
    if (j.controle === 'pareado' && !r.pareado) { r.pareado = true; comecar().catch((e) => falhar(String(e))); }
    else if (j.controle === 'erro') falhar('relé: ' + (j.motivo || ''));
    else if (!j.controle) doAgente(j);
  };

  let chaveTec = null;
  let chaveAgente = null;
  if (cfg.edicao !== 'distribuivel') {
    chaveTec = await crypto.subtle.importKey('jwk', cfg.chaveTecnicoJwk,
      { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
    chaveAgente = await crypto.subtle.importKey('spki', deB64(cfg.chaveAgente),
      { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
  }

  let impLocal = null, impRemota = null, nonce = '', nonceAgente = '', rT = null, rA = null;
  let provaAgente = null, revelou = false, tentando = false, remotaPosta = false;
  const filaCand = [];
  const senha = trocaDeSenha(() => controle);
  const ultimoAceite = [];

  const aplicarAceite = (m) => {
    if (m.estado === 'liberado' && !r.liberado) {
      r.liberado = true;
      r.tLiberado = performance.now() - r.tInicio;
      r.estado = 'conectado';
      resolver(r);
    } else if (m.estado === 'recusado' || m.estado === 'sem_resposta') {
      falhar('aceite: ' + m.estado);
    }
  };

  async function comecar() {
    pc = new RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' });
    pc.addTransceiver('video', { direction: 'recvonly' });
    entrada = pc.createDataChannel('entrada', { ordered: true });
    pc.ontrack = (ev) => {
      if (ev.track.kind === 'video') document.getElementById('video').srcObject = new MediaStream([ev.track]);
    };
    controle = pc.createDataChannel('controle', { ordered: true });
    controle.binaryType = 'arraybuffer';
    pc.createDataChannel('arquivos', { ordered: true });
    pc.onicecandidate = (ev) => { if (ev.candidate) enviar({ sinal: 'candidato', c: ev.candidate.toJSON() }); };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') falhar('a conexão caiu');
    };
    controle.onmessage = (ev) => {
      const texto = typeof ev.data === 'string' ? ev.data : new TextDecoder().decode(ev.data);
      let m;
      try { m = JSON.parse(texto); } catch (_) { return; }
      if (m.tipo === 'cpace_msg' || m.tipo === 'cpace_tag') {
        senha.receber(m);
        return;
      }
      if (m.tipo === 'aceite') {
        r.aceites.push(m.estado);
        const recusa = m.estado === 'recusado' || m.estado === 'sem_resposta';
        if (r.confiavel || recusa) aplicarAceite(m); else ultimoAceite[0] = m;
        return;
      }
      r.controles.push(m);
    };
    controle.onclose = () => {
      senha.canalFechou();
      falhar(r.liberado ? 'a máquina encerrou' : 'a máquina não liberou o acesso');
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    impLocal = impressaoDoSdp(pc.localDescription.sdp);
    if (!impLocal) return falhar('o motor não gerou impressão sha-256');
    nonce = hex(crypto.getRandomValues(new Uint8Array(16)));
    rT = crypto.getRandomValues(new Uint8Array(32));
    const compromisso = b64(await sha256(juntar(enc.encode(PREFIXO_SAS), rT)));
    enviar({ sinal: 'oferta', sdp: pc.localDescription.sdp, nonce, compromisso });
  }

  async function tentarConfiar() {
    if (r.confiavel || terminado || tentando) return;
    if (cfg.edicao !== 'distribuivel' && !provaAgente) return;
    if (!impRemota || !revelou) return;
    tentando = true;
    try {
      const dtls = pc.getReceivers()[0].transport;
      while (dtls.state !== 'connected') {
        if (dtls.state === 'failed' || terminado) return falhar('a conexão cifrada (DTLS) falhou');
        await espera(20);
      }
      if (cfg.edicao !== 'distribuivel') {
        const msg = enc.encode(`${PREFIXO_PROVA}${cfg.sessao}\n${impRemota}\n${nonce}`);
        const ok = await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, chaveAgente, provaAgente, msg);
        if (!ok) return falhar('a máquina NÃO provou quem é');
      }
      const certs = dtls.getRemoteCertificates ? dtls.getRemoteCertificates() : null;
      if (certs && certs.length && (await impressaoDeCertificado(certs[0])) !== impRemota)
        return falhar('o certificado da conexão não é o que a máquina provou');
      r.codigo = await codigoSAS(impLocal, impRemota, cfg.sessao, rT, rA);
      if (cfg.edicao === 'distribuivel' && !cfg.semSenha) {
        const t0 = performance.now();
        while (controle.readyState !== 'open' && performance.now() - t0 < 10000) await espera(20);
        const fimCpace = await senha.conferir(
          { imp_local: impLocal, imp_remota: impRemota, sessao: cfg.sessao, r_t: b64(rT), r_a: b64(rA) });
        if (!fimCpace.ok) return falhar('senha: ' + fimCpace.motivo);
      }
      r.confiavel = true;
      if (ultimoAceite[0]) aplicarAceite(ultimoAceite[0]);
    } finally {
      tentando = false;
    }
  }

  function doAgente(s) {
    if (terminado) return;
    if (s.sinal === 'resposta') {
      if (pc.remoteDescription || typeof s.sdp !== 'string' || !NONCE.test(s.nonce || '')) return;
      if (!B64_32.test(s.r || '')) return falhar('a resposta não trouxe r');
      impRemota = impressaoDoSdp(s.sdp);
      if (!impRemota) return falhar('a resposta não tem impressão sha-256');
      nonceAgente = s.nonce;
      rA = deB64(s.r);
      pc.setRemoteDescription({ type: 'answer', sdp: s.sdp }).then(async () => {
        remotaPosta = true;
        for (const c of filaCand.splice(0)) pc.addIceCandidate(c).catch(() => {});
        enviar({ sinal: 'revela', r: b64(rT) });
        revelou = true;
        if (cfg.edicao !== 'distribuivel') {
          const msg = enc.encode(`${PREFIXO_PROVA}${cfg.sessao}\n${impLocal}\n${nonceAgente}`);
          const assin = await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, chaveTec, msg);
          enviar({ sinal: 'prova', assin: b64(assin) });
        }
        tentarConfiar();
      }, () => falhar('resposta da máquina inválida'));
    } else if (s.sinal === 'candidato' && s.c && typeof s.c === 'object') {
      if (remotaPosta) pc.addIceCandidate(s.c).catch(() => {}); else filaCand.push(s.c);
    } else if (s.sinal === 'prova' && typeof s.assin === 'string' && !provaAgente) {
      provaAgente = deB64(s.assin);
      tentarConfiar();
    }
  }

  window.chat = (texto) => {
    if (!controle || controle.readyState !== 'open') return false;
    controle.send(JSON.stringify({ tipo: 'chat', texto }));
    return true;
  };
  window.entrada = (tipo, corpo) => {
    if (!entrada || entrada.readyState !== 'open') return false;
    entrada.send(JSON.stringify({ tipo, corpo: JSON.stringify(corpo) }));
    return true;
  };
  window.sair = async () => {
    terminado = true;
    try { controle.close(); } catch (_) {}
    await espera(200);
    try { pc.close(); } catch (_) {}
    try { ws.close(); } catch (_) {}
    r.fechado = true;
  };
  setTimeout(() => { if (!r.liberado) falhar('prazo'); }, cfg.prazoMs || 20000);
  return fim;
};
