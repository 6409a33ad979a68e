// The session recording: the bar's record button records what the window
// shows (the video element's stream, or the drawn canvas) into a WebM file
// the shell writes where the technician chose. The machine is told before
// the first recorded frame and when the recording stops; without that
// notice nothing is recorded. One-second slices go to the shell in parts of
// 512 KiB, one request at a time and in order.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const Bar = () => window.zavBarra;

  const PARTE = 524288;
  const BITS_POR_SEGUNDO = 4000000;
  const QUADROS_DA_TELA = 15;
  const PRAZO_ESCOLHA = 30 * 60 * 1000;
  const PRAZO_PARTE = 60000;
  const TIPOS = ['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'];

  // idle → choosing → recording → stopping → idle
  let G = null;
  let escolhendo = false;

  function aviso(texto, ms) { Bar().aviso(texto, ms); }
  function motor(nome) { return Bar().motor(nome); }
  function pedir(acao, dados, prazo) {
    return window.zavCasca.pedir('gravacao', Object.assign({ acao }, dados || {}), prazo);
  }
  const mensagem = (e) => (e && e.message ? e.message : String(e));

  function duracao(ms) {
    const s = Math.floor(ms / 1000);
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), ss = s % 60;
    const d2 = (n) => String(n).padStart(2, '0');
    return h > 0 ? h + ':' + d2(m) + ':' + d2(ss) : d2(m) + ':' + d2(ss);
  }
  function indicador(sim) {
    const i = $('sbGravando'), b = $('btGravar');
    if (i) i.hidden = !sim;
    if (b) {
      b.setAttribute('aria-pressed', String(!!sim));
      b.title = sim ? 'Parar a gravação' : 'Gravar a sessão';
    }
    if (sim && G) $('sbGravandoTempo').textContent = duracao(performance.now() - G.inicio);
  }

  // What is shown: the video when visible, else the drawn canvas.
  function fluxo() {
    const v = $('video');
    if (v && !v.hidden && v.srcObject) return new MediaStream(v.srcObject.getVideoTracks());
    const c = $('tela');
    return c && typeof c.captureStream === 'function' ? c.captureStream(QUADROS_DA_TELA) : null;
  }
  function tipo() {
    if (typeof MediaRecorder === 'undefined') return '';
    return TIPOS.find((t) => MediaRecorder.isTypeSupported(t)) || '';
  }
  function base64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(s);
  }

  async function comecarGravacao() {
    if (G || escolhendo) return;
    const casca = window.zavCasca;
    if (!casca || !casca.disponivel) return aviso('Gravar: só no programa Telvo.');
    if (!Bar().pareado()) return aviso('Ainda não há conexão com a máquina.');
    const avisar = motor('avisarGravando');
    if (!avisar) return aviso('Esta conexão não consegue avisar a máquina, então não grava.', 6000);
    const stream = fluxo(), t = tipo();
    if (!stream || !t) return aviso('Este computador não consegue gravar a imagem.');

    escolhendo = true;
    let r;
    try {
      r = await pedir('abrir', { rotulo: String((window.__zav || {}).maquina || '') }, PRAZO_ESCOLHA);
    } catch (e) {
      escolhendo = false;
      return aviso('Não deu para gravar: ' + mensagem(e), 6000);
    }
    escolhendo = false;
    const corpo = r && r.corpo ? r.corpo : {};
    if (corpo.cancelado === true) return;
    const nome = typeof corpo.nome === 'string' ? corpo.nome : '';
    let avisou = false;
    try { avisou = Bar().pareado() && avisar(true) !== false; } catch (_) { avisou = false; }
    if (!avisou) {
      pedir('descartar').catch(() => {});
      return aviso('Não consegui avisar a máquina: a gravação não começou.', 6000);
    }
    let gravador;
    try {
      gravador = new MediaRecorder(stream, { mimeType: t, videoBitsPerSecond: BITS_POR_SEGUNDO });
    } catch (_) {
      try { avisar(false); } catch (__) { /* the session may be gone */ }
      pedir('descartar').catch(() => {});
      return aviso('Este computador não consegue gravar a imagem.');
    }
    G = { gravador, cadeia: Promise.resolve(), numero: 1, inicio: performance.now(), nome, falhou: false, relogio: null };
    const g = G;
    gravador.ondataavailable = (ev) => { if (ev.data && ev.data.size) entregar(g, ev.data); };
    gravador.onstop = () => terminar(g);
    gravador.start(1000);
    g.relogio = setInterval(() => {
      if (!Bar().pareado()) { pararGravacao(); return; }
      indicador(true);
    }, 1000);
    indicador(true);
    aviso('Gravando: a pessoa na máquina vê o aviso.', 4000);
  }

  // Each slice, after the previous one, in numbered parts.
  function entregar(g, blob) {
    g.cadeia = g.cadeia.then(async () => {
      if (g.falhou) return;
      const bytes = new Uint8Array(await blob.arrayBuffer());
      for (let i = 0; i < bytes.length && !g.falhou; i += PARTE) {
        const numero = g.numero++;
        try {
          await pedir('pedaco', { numero, mensagem: base64(bytes.subarray(i, i + PARTE)) }, PRAZO_PARTE);
        } catch (e) {
          g.falhou = true;
          aviso('A gravação parou: ' + mensagem(e), 6000);
          if (G === g) pararGravacao();
        }
      }
    });
  }

  function terminar(g) {
    g.cadeia.then(async () => {
      try {
        await pedir('fechar');
        if (!g.falhou) aviso('Gravação salva neste computador: ' + g.nome + '.', 6000);
      } catch (e) {
        aviso('A gravação não fechou direito: ' + mensagem(e), 6000);
      }
    });
  }

  function pararGravacao() {
    const g = G;
    if (!g) return;
    G = null;
    clearInterval(g.relogio);
    indicador(false);
    const avisar = motor('avisarGravando');
    try { if (avisar) avisar(false); } catch (_) { /* the session may be gone */ }
    try {
      if (g.gravador.state !== 'inactive') g.gravador.stop();
      else terminar(g);
    } catch (_) { terminar(g); }
  }

  function comecar() {
    const b = $('btGravar');
    if (!b) return;
    b.setAttribute('aria-pressed', 'false');
    b.addEventListener('click', () => {
      if (G) pararGravacao();
      else comecarGravacao().catch((e) => aviso('Não deu para gravar: ' + mensagem(e), 6000));
    });
    Bar().pararGravacao = pararGravacao;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', comecar);
  else comecar();
})();
