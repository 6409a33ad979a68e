// The technician's end of a session on the secure road: reads the ticket,
// joins the relay, offers the WebRTC connection, runs this side of the proofs
// and the 6-digit code (and, in the distributable edition, the password
// exchange relayed to the shell), decides when the connection is trusted and
// when the machine released it, and shows each state. What flows once trusted
// is canais.js; the codecs asked for are estrada_codecs.js, and dial mode's
// wait for a ticket is estrada_discar.js. The engine object window.zavMotor
// is published here.
//
//   idle (v1 / key-less ticket: the relay engine runs instead)
//   refused (malformed ticket)
//   [dial wait] → key checks → joining the relay → paired → offer sent
//     (proof deadline 15 s) → answer + reveal → trusted (code shown,
//     identity pinned) → released (first picture or "liberado") → ended
//
// Trusted and released never go back; an ended page does nothing more.
(function () {
  'use strict';

  const P = window.zavEstradaPuras;
  const cfg = window.__zav || {};
  const $ = (id) => document.getElementById(id);

  const PRAZO_PROVA = 15000;
  const MAX_SINAL = 65536;
  const ESPERA_ANTES_DO_AVISO = 1500;
  const TETO_DO_ACEITE = 60000;

  // 1. What the configuration asks for.
  const discar = cfg.discar !== null && typeof cfg.discar === 'object' ? cfg.discar : null;
  let leitura = null;
  if (!discar) {
    leitura = P.lerBilhete(cfg.token);
    if (leitura.tipo === 'v1' || leitura.tipo === 'semChave') return;
  }
  // 2. This script owns the session.
  window.zavEstrada = true;
  let token = cfg.token;
  delete cfg.token;

  // The session's state, shared with canais.js.
  const S = {
    corpo: null, dist: false, sessao: '', mexer: false, pode: {},
    confiavel: false, liberado: false, encerrado: false, liberadoEm: 0, codigo: '',
    pc: null, ws: null, canal: { entrada: null, controle: null, arquivos: null },
  };
  let impLocal = null, impRemota = null, nonce = '', rT = null, rA = null;
  let provaAgente = null, revelou = false, tentando = false, comRemota = false, quadro = false;
  let aceiteAntes = null, semLiberacao = false, cpace = null;
  // Dial mode: the relay the shell checked in the ticket, whether the shell
  // already holds a password for this attempt, and the gate the machine
  // announced ({senha, aceite}).
  let releDoDiscar = '', comSenha = false, portao = null, portaoAntes = null;
  const filaCandidatos = [];
  const cpaceAntes = [];
  const timers = new Set();
  let canais = null;

  // --- What the technician sees ---------------------------------------------
  function estado(texto, cor) {
    const e = $('estado');
    if (e) e.textContent = texto;
    const p = $('ponto');
    if (p && cor) p.className = 'pt ' + cor;
  }
  function mostrar(id, sim) {
    const e = $(id);
    if (e) e.hidden = !sim;
  }
  function escrever(id, texto) {
    const e = $(id);
    if (e) e.textContent = texto;
  }
  function depois(ms, f) {
    const t = setTimeout(() => { timers.delete(t); f(); }, ms);
    timers.add(t);
    return t;
  }
  function cancelar(t) {
    if (t) { clearTimeout(t); timers.delete(t); }
  }

  function caixaDeEstado(titulo, texto, comCodigo, autonomo) {
    escrever('estadoTitulo', titulo);
    escrever('estadoTexto', texto);
    escrever('estadoCodigo', comCodigo ? P.codigoEmGrupos(S.codigo) : '');
    mostrar('estadoCodigo', comCodigo);
    mostrar('estadoAutonomo', !!autonomo);
    mostrar('estadoSessao', true);
  }

  // --- Endings ----------------------------------------------------------------
  function fechar() {
    if (S.encerrado) return;
    S.encerrado = true;
    S.confiavel = false;
    for (const t of timers) clearTimeout(t);
    timers.clear();
    if (canais) canais.parar();
    const v = $('video');
    if (v) {
      v.hidden = true;
      if (v.srcObject) for (const t of v.srcObject.getTracks()) t.stop();
      v.srcObject = null;
    }
    mostrar('bloqueioIdentidade', false);
    try { if (S.pc) S.pc.close(); } catch (_) { /* closed already */ }
    try { if (S.ws) S.ws.close(1000, 'encerrado'); } catch (_) { /* closed already */ }
    if (window.zavCasca) window.zavCasca.sessao = { pareado: false, modo: S.mexer ? 'mexer' : 'ver' };
  }

  function falhar(motivo) {
    if (S.encerrado) return;
    if (window.zavDiscarSessao) window.zavDiscarSessao.esconder();
    estado('recusado: ' + motivo, 'mau');
    mostrar('bloqueioIdentidade', false);
    const texto = String(motivo);
    caixaDeEstado('A sessão foi recusada', texto.charAt(0).toUpperCase() + texto.slice(1) + '.', false, false);
    fechar();
  }

  function naoLiberou(titulo, texto) {
    if (S.encerrado || S.liberado) return;
    if (window.zavDiscarSessao && window.zavDiscarSessao.ativo()) window.zavDiscarSessao.esconder();
    const t = titulo || 'A máquina não liberou o acesso';
    caixaDeEstado(t, (texto || 'Ninguém aceitou na máquina, ou a pessoa recusou o acesso.') + ' A sessão foi encerrada.',
      false, false);
    estado(t, 'mau');
    fechar();
  }

  // --- Start ------------------------------------------------------------------
  async function comecar(l) {
    S.corpo = l.corpo;
    S.dist = l.dist;
    S.sessao = l.corpo.sessao;
    S.mexer = l.corpo.modo === 'mexer';
    S.pode = l.corpo.pode !== null && typeof l.corpo.pode === 'object' ? l.corpo.pode : {};
    if (S.dist) {
      escrever('cxModo', 'distribuível');
      // The machine proves its connection with the key the ID server signed
      // into the ticket.
      const chaveDaMaquina = P.deB64(S.corpo.agente_chave);
      if (!chaveDaMaquina || (await P.impressaoCurta(chaveDaMaquina)) !== S.corpo.agente_imp) {
        return falhar('a chave da máquina no bilhete não confere');
      }
      return entrarNoRele();
    }
    const casca = window.zavCasca && window.zavCasca.disponivel ? window.zavCasca : null;
    const assinante = casca || window.zavChaveNavegador || null;
    if (!assinante) return falhar('sem a chave deste computador');
    escrever('cxModo', casca ? 'programa' : 'navegador (reserva)');
    S.assinante = assinante;
    let chave;
    try {
      chave = await assinante.chave();
    } catch (e) {
      return falhar('chave deste computador: ' + (e && e.message ? e.message : String(e)));
    }
    const meu = S.corpo.tec_disps.find((d) => d.imp === chave.impressao);
    if (!meu) return falhar('este computador não está registrado para você (' + chave.impressao + ')');
    const noBilhete = P.deB64(meu.chave), minha = P.deB64(chave.publica);
    if (!noBilhete || !minha || P.b64(noBilhete) !== P.b64(minha)) {
      return falhar('a chave deste computador no bilhete não confere');
    }
    const daMaquina = P.deB64(S.corpo.agente_chave);
    if (!daMaquina || (await P.impressaoCurta(daMaquina)) !== S.corpo.agente_imp) {
      return falhar('a chave da máquina no bilhete não confere');
    }
    return entrarNoRele();
  }

  async function entrarNoRele() {
    const nome = P.nomeDaMaquina(S.corpo);
    const m = $('maquina');
    if (m) { m.textContent = nome; m.title = 'Máquina ' + S.corpo.maquina; }
    S.codecs = await window.zavEstradaCodecs.decodificaveis();
    if (S.encerrado) return;
    estado('conectando ao relé…', 'medio');
    const base = discar ? releDoDiscar : typeof cfg.rele === 'string' && cfg.rele ? cfg.rele : S.corpo.rele;
    if (!base) return falhar('o relé do bilhete não foi conferido');
    let ws;
    try {
      ws = S.ws = new WebSocket(base + '/rele/tecnico');
    } catch (e) {
      return falhar('erro de conexão');
    }
    let pareado = false;
    ws.onopen = () => {
      ws.send(token);
      token = null;
      estado('esperando parear…', 'medio');
    };
    ws.onmessage = (ev) => {
      if (S.encerrado || typeof ev.data !== 'string' || ev.data.length > MAX_SINAL) return;
      let j;
      try { j = JSON.parse(ev.data); } catch (_) { return; }
      if (j === null || typeof j !== 'object' || Array.isArray(j)) return;
      if (typeof j.controle === 'string') {
        if (j.controle === 'pareado' && !pareado) {
          pareado = true;
          if (j.modo === 'ver') S.mexer = false;
          abrirPeer().catch((e) => falhar('não consegui abrir a estrada: ' + (e && e.message ? e.message : e)));
        } else if (j.controle === 'aguardando') {
          estado('esperando o cliente aceitar…', 'medio');
        } else if (j.controle === 'erro') {
          falhar(String(j.motivo || ''));
        }
      } else if (typeof j.sinal === 'string') {
        doAgente(j);
      }
    };
    let comErro = false;
    ws.onerror = () => { comErro = true; };
    ws.onclose = () => depoisDoMotivo(() => {
      if (S.encerrado) return;
      if (comErro && !S.confiavel) falhar('erro de conexão');
      else if (!S.confiavel) {
        estado('desconectado', 'mau');
        caixaDeEstado('Desconectado', 'A conexão com a máquina caiu antes de a sessão começar. Feche esta janela e tente de novo.',
          false, false);
        fechar();
      }
      else if (!S.liberado) naoLiberou();
    });
  }

  // The machine says why it refuses on the control channel before it
  // closes; a closing noticed on another road first waits a moment for it.
  function depoisDoMotivo(f) {
    if (S.dist && !S.liberado && !S.encerrado) depois(600, f);
    else f();
  }

  function enviarSinal(obj) {
    const t = JSON.stringify(obj);
    if (S.ws && S.ws.readyState === 1 && t.length <= MAX_SINAL) S.ws.send(t);
  }

  // --- The peer -----------------------------------------------------------------
  async function abrirPeer() {
    if (S.pc || S.encerrado) return;
    estado('abrindo a estrada…', 'medio');
    const pc = S.pc = new RTCPeerConnection({
      iceServers: P.servidoresICE(S.corpo.stun_turn, S.corpo.turn_usuario, S.corpo.turn_senha),
      iceTransportPolicy: cfg.pref_caminho === 'rele' ? 'relay' : 'all',
      bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require',
    });
    window.zavEstradaCodecs.preferirVideo(pc.addTransceiver('video', { direction: 'recvonly' }), S.codecs);
    window.zavEstradaCodecs.preferirAudio(pc.addTransceiver('audio', { direction: 'recvonly' }));

    S.canal.entrada = pc.createDataChannel('entrada', { ordered: true });
    const controle = S.canal.controle = pc.createDataChannel('controle', { ordered: true });
    controle.binaryType = 'arraybuffer';
    const arquivos = S.canal.arquivos = pc.createDataChannel('arquivos', { ordered: true });
    arquivos.binaryType = 'arraybuffer';
    canais = window.zavCanais.novo(S, { aceite: aplicarAceite, cpace: cpaceDoAgente, portao: aplicarPortao, aoCanalFechado });
    controle.onopen = () => { if (S.confiavel) canais.mandarCodecs(); };

    pc.ontrack = (ev) => {
      if (ev.track.kind === 'audio') { canais.trilhaDeAudio(ev.track); return; }
      const v = $('video');
      if (!v) return;
      v.srcObject = new MediaStream([ev.track]);
      const viu = () => {
        if (v.videoWidth > 0 && !quadro) {
          quadro = true;
          if (S.confiavel) liberar();
        }
      };
      v.addEventListener('loadeddata', viu);
      v.addEventListener('resize', viu);
    };
    pc.onicecandidate = (ev) => {
      if (ev.candidate) enviarSinal({ sinal: 'candidato', c: ev.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      const st = pc.connectionState;
      if (S.encerrado) return;
      if ((st === 'failed' || st === 'closed') && S.confiavel && !S.liberado) depoisDoMotivo(() => naoLiberou());
      else if (st === 'failed') falhar('a conexão caiu');
      else if (st === 'disconnected' && S.liberado) estado('reconectando…', 'medio');
      else if (st === 'connected' && S.liberado) estado(conectado(), 'on');
      else if (st === 'connected') tentarConfiar();
    };

    const oferta = await pc.createOffer();
    await pc.setLocalDescription(oferta);
    impLocal = P.impressaoDoSdp(pc.localDescription.sdp);
    if (!impLocal) return falhar('o motor não gerou impressão sha-256');
    nonce = P.hex(crypto.getRandomValues(new Uint8Array(16)));
    rT = crypto.getRandomValues(new Uint8Array(32));
    enviarSinal({ sinal: 'oferta', sdp: pc.localDescription.sdp, nonce, compromisso: await P.compromissoDe(rT) });
    S.prazoProva = depois(PRAZO_PROVA, () => { if (!S.confiavel) falhar('a máquina não provou quem é a tempo'); });
  }

  const conectado = () => (S.mexer ? 'conectado' : 'conectado (só ver)');

  // --- Signals from the agent ------------------------------------------------
  function doAgente(s) {
    if (S.encerrado || !S.pc) return;
    if (s.sinal === 'resposta') {
      if (comRemota || S.pc.remoteDescription || typeof s.sdp !== 'string' || typeof s.nonce !== 'string' ||
          !P.NONCE.test(s.nonce)) return;
      comRemota = true;
      if (typeof s.r !== 'string' || !P.B64_32.test(s.r)) return falhar('a resposta da máquina não trouxe o segredo do código (r)');
      const imp = P.impressaoDoSdp(s.sdp);
      if (!imp) return falhar('a resposta da máquina não tem impressão sha-256');
      impRemota = imp;
      const nonceAgente = s.nonce;
      rA = P.deB64(s.r);
      S.pc.setRemoteDescription({ type: 'answer', sdp: s.sdp }).then(async () => {
        for (const c of filaCandidatos.splice(0)) S.pc.addIceCandidate(c).catch(() => {});
        enviarSinal({ sinal: 'revela', r: P.b64(rT) });
        revelou = true;
        if (!S.dist) {
          try {
            const assin = await S.assinante.assinar(`${P.PREFIXO_PROVA}${S.sessao}\n${impLocal}\n${nonceAgente}`);
            enviarSinal({ sinal: 'prova', assin });
          } catch (e) {
            return falhar('não consegui assinar a prova: ' + (e && e.message ? e.message : e));
          }
        }
        tentarConfiar();
      }, () => falhar('resposta da máquina inválida'));
    } else if (s.sinal === 'candidato') {
      if (s.c === null || typeof s.c !== 'object') return;
      if (S.pc.remoteDescription) S.pc.addIceCandidate(s.c).catch(() => {});
      else filaCandidatos.push(s.c);
    } else if (s.sinal === 'prova') {
      if (provaAgente === null && typeof s.assin === 'string') {
        provaAgente = s.assin;
        tentarConfiar();
      }
    }
  }

  // --- Trust --------------------------------------------------------------------
  function transporteDTLS() {
    const r = S.pc.getReceivers && S.pc.getReceivers()[0];
    return r && r.transport ? r.transport : null;
  }

  function esperarConectado() {
    const dtls = transporteDTLS();
    return new Promise((res) => {
      const ver = () => {
        if (S.encerrado) return res('fim');
        if (dtls) {
          if (dtls.state === 'connected') return res('ok');
          if (dtls.state === 'failed') return res('dtls');
        } else if (S.pc.connectionState === 'connected') {
          return res('ok');
        }
        setTimeout(ver, 20);
      };
      ver();
    });
  }

  async function tentarConfiar() {
    if (S.confiavel || S.encerrado || tentando) return;
    if (provaAgente === null || !impRemota || !revelou) return;
    tentando = true;
    try {
      const pronto = await esperarConectado();
      if (pronto === 'fim') return;
      if (pronto === 'dtls') return falhar('a conexão cifrada (DTLS) falhou');
      const ok = await P.conferirAssinatura(S.corpo.agente_chave, `${P.PREFIXO_PROVA}${S.sessao}\n${impRemota}\n${nonce}`, provaAgente);
      if (!ok) return falhar('a máquina NÃO provou quem é (assinatura não confere)');
      // The certificate the connection actually runs on must be the one the
      // agent proved; an engine that cannot show it is not trusted.
      const dtls = transporteDTLS();
      const certs = dtls && typeof dtls.getRemoteCertificates === 'function' ? dtls.getRemoteCertificates() : null;
      if (!certs || certs.length === 0) return falhar('o motor não mostrou o certificado da conexão');
      if ((await P.impressaoDoCertificado(certs[0])) !== impRemota) {
        return falhar('o certificado da conexão não é o que a máquina provou');
      }
      S.codigo = await P.codigoDe6(impLocal, impRemota, S.sessao, rT, rA);
      if (S.encerrado) return;
      cancelar(S.prazoProva);
      if (!S.dist && cfg.identidade === 'mudou') caixaDeIdentidade();
      else confiar();
    } finally {
      tentando = false;
    }
  }

  async function conferirSenha() {
    const repasse = window.zavRepasseCPace;
    if (!repasse || typeof repasse.novoRepasse !== 'function' || !(window.zavCasca && window.zavCasca.disponivel)) {
      falhar('esta sessão pede a senha, e só o programa a confere');
      return false;
    }
    const controle = S.canal.controle;
    const t0 = performance.now();
    while (controle.readyState !== 'open' && performance.now() - t0 < 10000 && !S.encerrado) {
      await new Promise((r) => setTimeout(r, 20));
    }
    if (S.encerrado) return false;
    if (controle.readyState !== 'open') {
      falhar('o canal de controle não abriu para conferir a senha');
      return false;
    }
    estado('conferindo a senha…', 'medio');
    cpace = repasse.novoRepasse({
      pedir: (tipo, dados) => window.zavCasca.pedir(tipo, { dados }).then((r) => (r && r.corpo) || {}),
      mandar: (obj) => {
        if (controle.readyState !== 'open') throw new Error('canal de controle fechado');
        controle.send(JSON.stringify(obj));
      },
      insumos: { imp_local: impLocal, imp_remota: impRemota, sessao: S.sessao, r_t: P.b64(rT), r_a: P.b64(rA) },
    });
    cpace.comecar();
    for (const m of cpaceAntes.splice(0)) cpace.receber(m);
    const fim = await cpace.fim;
    cpace = null;
    if (fim.ok) {
      estado('senha aceita; liberando o acesso…', 'medio');
      return true;
    }
    // The machine's own reason ("senha_errada" on the control channel) wins
    // over the exchange's ending; it usually arrives first.
    if (S.encerrado) return false;
    depois(600, () => recusaDaSenha({ senha_errada: true }));
    return false;
  }

  // A wrong password ends this attempt; the panel offers the next one.
  function recusaDaSenha(r) {
    if (S.encerrado || S.liberado) return;
    const painel = window.zavDiscarSessao;
    estado('recusado: a senha não confere', 'mau');
    mostrar('estadoSessao', false);
    fechar();
    if (painel) { painel.encerrada(); painel.mostrar(r); }
  }

  // What the machine announced will open the session.
  function aplicarPortao(m) {
    if (!S.dist || portao) return;
    if (!S.confiavel) { portaoAntes = m; return; }
    portao = { senha: m.senha === true, aceite: m.aceite !== false };
    const painel = window.zavDiscarSessao;
    if (!painel || !painel.ativo()) return;
    if (!portao.senha) { painel.esconder(); return; }
    mostrar('estadoSessao', false);
    painel.codigo(portao.aceite ? S.codigo : '');
    if (comSenha) { painel.mostrar({}); conferirSenha(); return; }
    painel.mostrar({ precisa_senha: true, ou_aceite: portao.aceite });
  }

  if (window.zavDiscarSessao) {
    window.zavDiscarSessao.aoSenha(() => {
      if (S.encerrado || S.liberado || cpace) return;
      window.zavDiscarSessao.mostrar({});
      conferirSenha();
    });
  }

  function cpaceDoAgente(m) {
    if (cpace) cpace.receber(m);
    else if (S.dist && cpaceAntes.length < 4) cpaceAntes.push(m);
  }

  function aoCanalFechado() {
    if (S.dist && !S.liberado) { depoisDoMotivo(canalFechou); return; }
    canalFechou();
  }
  function canalFechou() {
    if (cpace) cpace.abortar('canal');
    if (S.confiavel && !S.liberado) naoLiberou();
    else if (S.liberado) encerradaPelaMaquina();
  }

  // The machine closed a session that was running: say so, rather than
  // leave the last picture standing as if it were live.
  function encerradaPelaMaquina() {
    if (S.encerrado) return;
    caixaDeEstado('Sessão encerrada', 'A conexão com a máquina foi fechada. Pode fechar esta janela.', false, false);
    estado('sessão encerrada pela máquina', 'mau');
    fechar();
  }

  function caixaDeIdentidade() {
    if (!$('bloqueioIdentidade')) return falhar('a identidade da máquina mudou');
    escrever('bloqCodigo', P.codigoEmGrupos(S.codigo));
    escrever('bloqAntes', String(cfg.imp_anterior || '—'));
    escrever('bloqAgora', S.corpo.agente_imp);
    escrever('bloqErro', '');
    estado('a identidade da máquina mudou: confira o código', 'medio');
    mostrar('bloqueioIdentidade', true);
    const sim = $('bloqSim'), nao = $('bloqNao');
    nao.onclick = () => falhar('o técnico não confirmou a identidade da máquina');
    sim.onclick = async () => {
      sim.disabled = true;
      try {
        if (!(window.zavCasca && window.zavCasca.disponivel)) throw new Error('sem a casca do programa');
        await window.zavCasca.pedir('identidade', { acao: 'confirmar_troca', codigo: S.codigo });
        mostrar('bloqueioIdentidade', false);
        confiar();
      } catch (e) {
        escrever('bloqErro', 'Não consegui registrar: ' + (e && e.message ? e.message : e));
        sim.disabled = false;
      }
    };
    nao.focus();
  }

  function confiar() {
    if (S.confiavel || S.encerrado) return;
    S.confiavel = true;
    escrever('cxCodigo', S.codigo);
    mostrar('tela', false);
    const v = $('video');
    if (v) { v.hidden = false; v.focus(); }
    if (window.zavCasca) window.zavCasca.sessao = { pareado: true, modo: S.mexer ? 'mexer' : 'ver' };
    canais.mandarCodecs();
    canais.confiou();
    canais.comecarMedidas();
    if (!S.dist && cfg.identidade === 'nova' && window.zavCasca && window.zavCasca.disponivel) {
      window.zavCasca.pedir('identidade', { acao: 'fixar' }).catch((e) => {
        escrever('cxModo', 'programa (identidade da máquina NÃO fixada: ' + (e && e.message ? e.message : e) + ')');
      });
    }
    if (quadro) {
      liberar();
    } else {
      estado('liberando o acesso na máquina…', 'medio');
      S.prazoAviso = depois(ESPERA_ANTES_DO_AVISO, () => { if (!S.liberado) caixaDeEspera(); });
      S.prazoAceite = depois(TETO_DO_ACEITE, () => naoLiberou('Ninguém aceitou na máquina', 'O pedido de acesso ficou sem resposta.'));
    }
    if (portaoAntes) aplicarPortao(portaoAntes);
    if (aceiteAntes) {
      const a = aceiteAntes;
      aceiteAntes = null;
      aplicarAceite(a);
    }
  }

  function caixaDeEspera() {
    if (S.liberado || S.encerrado) return;
    if (portao && portao.senha && window.zavDiscarSessao && window.zavDiscarSessao.ativo()) return;
    const t = 'Aguardando a pessoa aceitar na máquina…';
    estado(t, 'medio');
    const autonomo = semLiberacao || S.corpo.aceite === 'autonomo';
    caixaDeEstado(t, 'Peça para ela conferir este código na tela dela e permitir o acesso:', true, autonomo);
    escrever('estadoAutonomo', 'Seu computador ainda não foi liberado para acesso sem aceite. Peça ao supervisor para liberar em Chaves das máquinas.');
  }

  function liberar() {
    if (S.liberado || S.encerrado) return;
    S.liberado = true;
    S.liberadoEm = performance.now();
    cancelar(S.prazoAviso);
    cancelar(S.prazoAceite);
    mostrar('estadoSessao', false);
    if (window.zavDiscarSessao) window.zavDiscarSessao.esconder();
    estado(conectado(), 'on');
    document.dispatchEvent(new CustomEvent('zav-liberado'));
  }

  // Consent states from the agent; before trust only the last one is kept.
  function aplicarAceite(m) {
    if (m.motivo === 'sem_liberacao') semLiberacao = true;
    if (m.estado === 'senha_errada' && S.dist) {
      if (cpace) cpace.abortar('senha_errada');
      const r = { senha_errada: true };
      if (Number.isInteger(m.restam) && m.restam > 0) r.restam = m.restam;
      if (Number.isInteger(m.espera_s) && m.espera_s > 0) r.espera_s = m.espera_s;
      recusaDaSenha(r);
      return;
    }
    if (!S.confiavel) { aceiteAntes = m; return; }
    switch (m.estado) {
      case 'aguardando': caixaDeEspera(); break;
      case 'liberado': liberar(); break;
      case 'recusado':
        naoLiberou('A pessoa recusou o acesso', 'Quem está na máquina não permitiu.');
        // In dial mode the panel says it, alone.
        if (discar && window.zavDiscarSessao) {
          mostrar('estadoSessao', false);
          window.zavDiscarSessao.mostrar({ recusado: true });
        }
        break;
      case 'sem_resposta':
      case 'venceu': naoLiberou('Ninguém aceitou na máquina', 'O pedido de acesso ficou sem resposta.'); break;
      case 'ninguem':
        naoLiberou('Ninguém na máquina para aceitar',
          'Não há ninguém usando a máquina, e este acesso precisa do aceite de quem está lá.');
        break;
      default: break;
    }
  }

  // --- Dial mode ------------------------------------------------------------------
  function esperarBilhete() {
    return window.zavEstradaDiscar.esperarBilhete({
      casca: window.zavCasca,
      encerrado: () => S.encerrado,
      estado,
      painel: () => window.zavDiscarSessao,
      aoBilhete(l, t, rele, senha) {
        releDoDiscar = rele;
        comSenha = senha;
        token = t;
        comecar(l);
      },
    });
  }

  // --- The engine object --------------------------------------------------------
  const motor = {
    encerrar: () => fechar(),
    estaPareado: () => S.confiavel,
    liberado: () => S.confiavel && S.liberado,
    codigo: () => S.codigo,
    focar: () => { const v = $('video'); if (v) v.focus(); },
  };
  for (const nome of ['mandarEntrada', 'monitores', 'capturar', 'avisarGravando', 'diag', 'mandarChat', 'aoChat',
    'pode', 'desenho', 'escolherMonitor', 'atividade', 'mandarArea', 'ligarAudio', 'audio']) {
    motor[nome] = (...a) => {
      if (canais) return canais[nome](...a);
      const r = window.zavCanais.semSessao(nome, S);
      return typeof r === 'function' ? r(...a) : r;
    };
  }
  Object.defineProperty(motor, 'arquivos', { get: () => (canais ? canais.arquivos : window.zavCanais.semArquivos(S)) });
  window.zavMotor = motor;

  // 3. Once the document is ready. The engine is published again so that it
  // wins over any engine a later script published.
  document.addEventListener('DOMContentLoaded', () => {
    window.zavMotor = motor;
    if (window.zavCasca) window.zavCasca.mandarEntrada = (tipo, corpo) => motor.mandarEntrada(tipo, corpo);
    if (discar) { esperarBilhete(); return; }
    if (leitura.tipo === 'torto') {
      falhar('bilhete da estrada nova inválido (' + leitura.motivo + ')');
      return;
    }
    comecar(leitura).catch((e) => falhar(e && e.message ? e.message : String(e)));
  });
})();
