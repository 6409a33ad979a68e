// The session through the relay alone (version-1 tickets and tickets
// without the machine key): no WebRTC and no end-to-end encryption. The
// machine's screen arrives as binary messages the relay passes on, tile
// frames of JPEG images or video frames decoded in the page, and drawn on
// the canvas; mouse, keyboard and quality choices go back the same way.
// Idle when the protected road (estrada.js) owns the session or in dial mode.
//
//   unconfigured | connecting → waiting to pair → paired (drawing) → disconnected
//
// Envelope: one kind byte, then the payload. Machine to page: Q tile frame,
// V video frame, A clipboard text, N monitor map. Page to machine: E input
// event, P quality preset.
(function () {
  'use strict';
  const cfg = window.__zav || {};
  if (window.zavEstrada || (cfg.discar !== null && typeof cfg.discar === 'object')) return;
  const P = window.zavEstradaPuras;
  const $ = (id) => document.getElementById(id);

  const Q = 0x51, V = 0x56, A = 0x41, N = 0x4E, E = 0x45, PRESET = 0x50;
  const MAX_AREA = 262144;
  const MAX_MONITORES = 16;
  const MOVER_A_CADA_MS = 16;
  const BOTOES = ['esquerdo', 'meio', 'direito'];
  const CODECS = {
    1: { nome: 'VP8', config: 'vp8' },
    2: { nome: 'VP9', config: 'vp09.00.10.08' },
    3: { nome: 'AV1', config: 'av01.0.04M.08' },
  };
  const ENTRADA_DE_CONTROLE = ['mover', 'clicar', 'rolar', 'tecla'];

  // The ticket's permissions: the clipboard reaches this computer only when
  // the ticket allows it.
  function permissoes(token) {
    try {
      const b = atob(String(token).split('.')[0].replace(/-/g, '+').replace(/_/g, '/'));
      const corpo = JSON.parse(new TextDecoder().decode(Uint8Array.from(b, (c) => c.charCodeAt(0))));
      const pode = corpo && typeof corpo.pode === 'object' && corpo.pode ? corpo.pode : {};
      return { area: pode.area === true, entrada: pode.entrada !== false };
    } catch (_) {
      return { area: false, entrada: true };
    }
  }

  const S = {
    ws: null, pareado: false, modo: cfg.modo === 'mexer' ? 'mexer' : 'ver', pode: permissoes(cfg.token),
    esperaCheio: true, esperaChave: true, larg: 0, alt: 0, monitores: null,
    decodificador: null, codec: 0, ts: 0, nomeCodec: '—', quadros: 0, bytes: 0,
  };
  window.pareado = false;

  function estado(texto, cor) {
    const e = $('estado');
    if (e) e.textContent = texto;
    const p = $('ponto');
    if (p && cor) p.className = 'pt ' + cor;
  }
  function marcarPareado(sim) {
    S.pareado = sim;
    window.pareado = sim;
    if (window.zavCasca) window.zavCasca.sessao = { pareado: sim, modo: S.modo };
  }
  const aberto = () => S.ws && S.ws.readyState === WebSocket.OPEN;
  const mexer = () => S.modo === 'mexer';

  // --- Drawing --------------------------------------------------------------------
  const tela = () => $('tela');
  function tamanho(l, a) {
    const c = tela();
    if (!c || !(l > 0 && a > 0)) return;
    S.larg = l;
    S.alt = a;
    if (c.width !== l || c.height !== a) { c.width = l; c.height = a; }
  }
  function mapa(m) {
    S.monitores = { lista: Array.isArray(m.monitores) ? m.monitores.slice(0, MAX_MONITORES) : [],
      atual: m.monitor === undefined || m.monitor === null ? '' : String(m.monitor) };
    document.dispatchEvent(new CustomEvent('zav-monitores', { detail: S.monitores }));
  }

  function ladrilhos(dados) {
    if (dados.length < 5) return;
    const v = new DataView(dados.buffer, dados.byteOffset, dados.byteLength);
    const n = v.getUint32(1, false);
    if (5 + n > dados.length) return;
    let h;
    try { h = JSON.parse(new TextDecoder().decode(dados.subarray(5, 5 + n))); } catch (_) { return; }
    if (!h || typeof h !== 'object') return;
    if (S.esperaCheio) {
      if (h.cheio !== true) return;
      S.esperaCheio = false;
    }
    if (Array.isArray(h.monitores)) mapa(h);
    if (Number.isInteger(h.larg) && Number.isInteger(h.alt) && (h.larg !== S.larg || h.alt !== S.alt)) tamanho(h.larg, h.alt);
    S.nomeCodec = 'ladrilhos';
    const bloco = dados.subarray(5 + n);
    const c = tela();
    if (!c || !Array.isArray(h.ladrilhos)) return;
    const ctx = c.getContext('2d');
    for (const t of h.ladrilhos) {
      if (!t || ![t.x, t.y, t.ini, t.tam].every(Number.isInteger) || t.ini < 0 || t.tam <= 0 ||
          t.ini + t.tam > bloco.length) continue;
      const jpeg = new Blob([bloco.subarray(t.ini, t.ini + t.tam)], { type: 'image/jpeg' });
      createImageBitmap(jpeg).then((img) => {
        ctx.drawImage(img, t.x, t.y);
        img.close();
      }, () => {});
    }
  }

  function abrirDecodificador(codec) {
    const c = CODECS[codec];
    if (!c) return false;
    fecharDecodificador();
    S.codec = codec;
    S.esperaChave = true;
    S.nomeCodec = c.nome;
    if (typeof VideoDecoder === 'undefined') { estado('sem suporte a ' + c.nome, 'mau'); return false; }
    try {
      const d = new VideoDecoder({
        output: (quadro) => {
          const w = quadro.displayWidth, h = quadro.displayHeight;
          if (w !== S.larg || h !== S.alt) tamanho(w, h);
          const t = tela();
          if (t) t.getContext('2d').drawImage(quadro, 0, 0);
          quadro.close();
        },
        error: () => {
          estado('erro de vídeo; recuperando', 'mau');
          if (S.decodificador === d) { S.decodificador = null; S.codec = 0; }
        },
      });
      d.configure({ codec: c.config, optimizeForLatency: true });
      S.decodificador = d;
      return true;
    } catch (_) {
      estado('sem suporte a ' + c.nome, 'mau');
      S.decodificador = null;
      return false;
    }
  }
  function fecharDecodificador() {
    if (S.decodificador) { try { S.decodificador.close(); } catch (_) { /* closed */ } }
    S.decodificador = null;
  }
  function video(dados) {
    if (dados.length < 3) return;
    const codec = dados[1], chave = dados[2] === 1;
    if (!S.decodificador || codec !== S.codec) {
      if (!CODECS[codec]) return;
      if (!abrirDecodificador(codec)) return;
    }
    if (S.esperaChave) {
      if (!chave) return;
      S.esperaChave = false;
    }
    S.ts += 33333;
    try {
      S.decodificador.decode(new EncodedVideoChunk({ type: chave ? 'key' : 'delta', timestamp: S.ts, data: dados.subarray(3) }));
    } catch (_) {
      S.esperaChave = true;
    }
  }

  // The machine's clipboard: only in a control session whose ticket allows
  // the clipboard, with the switch on, and within the size limit.
  function areaDaMaquina(dados) {
    if (!mexer() || !S.pode.area || window.__zavAreaDesligada) return;
    let texto;
    try { texto = new TextDecoder('utf-8', { fatal: true }).decode(dados.subarray(1)); } catch (_) { return; }
    if (!texto || texto.length > MAX_AREA) return;
    const casca = window.zavCasca;
    if (casca && casca.disponivel) casca.pedir('area', { acao: 'gravar', texto }).catch(() => {});
    else if (navigator.clipboard) navigator.clipboard.writeText(texto).catch(() => {});
  }

  function binaria(buf) {
    const dados = new Uint8Array(buf);
    if (!dados.length) return;
    S.bytes += dados.length;
    switch (dados[0]) {
      case Q: S.quadros++; ladrilhos(dados); break;
      case V: S.quadros++; video(dados); break;
      case A: areaDaMaquina(dados); break;
      case N: {
        let m;
        try { m = JSON.parse(new TextDecoder().decode(dados.subarray(1))); } catch (_) { return; }
        if (m && typeof m === 'object') mapa(m);
        break;
      }
      default: break;
    }
  }

  function controle(texto) {
    let m;
    try { m = JSON.parse(texto); } catch (_) { return; }
    if (!m || typeof m !== 'object') return;
    switch (m.controle) {
      case 'pareado':
        // The relay can only lower the mode.
        if (m.modo === 'ver') S.modo = 'ver';
        marcarPareado(true);
        S.esperaChave = true;
        S.esperaCheio = true;
        estado('conectado' + (typeof m.modo === 'string' && m.modo ? ' (' + m.modo + ')' : ''), 'on');
        break;
      case 'aguardando': estado('esperando o cliente aceitar…'); break;
      case 'perdeu': S.esperaCheio = true; S.esperaChave = true; break;
      case 'erro':
        estado('recusado: ' + (typeof m.motivo === 'string' ? m.motivo : ''), 'mau');
        break;
      default: break;
    }
  }

  // --- Sending ------------------------------------------------------------------
  function mandar(tipo, bytes) {
    const b = new Uint8Array(1 + bytes.length);
    b[0] = tipo;
    b.set(bytes, 1);
    S.ws.send(b);
  }
  function mandarEntrada(tipo, corpo) {
    if (!aberto() || !S.pareado) return false;
    // Nothing from this computer moves a machine seen in view-only mode, nor
    // while the bar's keyboard-and-mouse switch is off.
    if (!mexer() || !S.pode.entrada) return false;
    if (window.__zavSemControle && ENTRADA_DE_CONTROLE.includes(tipo)) return false;
    mandar(E, new TextEncoder().encode(JSON.stringify({ tipo, corpo: JSON.stringify(corpo) })));
    return true;
  }

  function ouvirEntrada() {
    const c = tela();
    if (!c) return;
    c.tabIndex = 0;
    let ultimoMover = -Infinity;
    const posicao = (ev) => P.posicaoNoQuadro(ev.clientX, ev.clientY, c.getBoundingClientRect(), S.larg, S.alt);
    c.addEventListener('mousemove', (ev) => {
      if (performance.now() - ultimoMover < MOVER_A_CADA_MS) return;
      const p = posicao(ev);
      if (p && mandarEntrada('mover', { nx: p.nx, ny: p.ny, norm: true })) ultimoMover = performance.now();
    });
    const botao = (aperta) => (ev) => {
      ev.preventDefault();
      if (aperta) c.focus();
      const p = posicao(ev);
      if (p) mandarEntrada('clicar', { nx: p.nx, ny: p.ny, norm: true, botao: BOTOES[ev.button] || 'esquerdo', aperta });
    };
    c.addEventListener('mousedown', botao(true));
    c.addEventListener('mouseup', botao(false));
    c.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      if (ev.deltaY !== 0) mandarEntrada('rolar', { quanto: ev.deltaY < 0 ? 1 : -1 });
    }, { passive: false });
    c.addEventListener('contextmenu', (ev) => ev.preventDefault());
    const tecla = (aperta) => (ev) => {
      const vk = ev.keyCode;
      if (!Number.isInteger(vk) || vk < 1 || vk > 254) return;
      ev.preventDefault();
      mandarEntrada('tecla', { tecla: vk, aperta, estendida: (vk >= 33 && vk <= 40) || vk === 45 || vk === 46 });
    };
    c.addEventListener('keydown', tecla(true));
    c.addEventListener('keyup', tecla(false));
    const q = $('qualidade');
    if (q) {
      q.addEventListener('change', () => {
        if (!aberto()) return;
        const n = parseInt(q.value, 10);
        mandar(PRESET, [Number.isFinite(n) ? n : 0]);
      });
    }
  }

  function medir() {
    if (window.zavEstrada) return;
    const escrever = (id, v) => { const e = $(id); if (e) e.textContent = v; };
    escrever('cxCodec', S.nomeCodec);
    escrever('cxFps', String(S.quadros));
    escrever('cxMbps', (S.bytes * 8 / 1000000).toFixed(2) + ' Mbps');
    if (S.pareado) {
      const p = $('ponto');
      if (p) p.className = 'pt ' + (S.quadros >= 20 ? 'on' : S.quadros >= 8 ? 'medio' : 'mau');
    }
    S.quadros = 0;
    S.bytes = 0;
  }

  // --- Connecting -----------------------------------------------------------------
  function conectar() {
    const m = $('maquina');
    if (!cfg.rele || !cfg.token) { estado('sem configuração (abra pelo painel)', 'mau'); return; }
    if (m) m.textContent = String(cfg.maquina || '—');
    estado('conectando ao relé…');
    let ws;
    try {
      ws = new WebSocket(String(cfg.rele).replace(/\/+$/, '') + '/rele/tecnico');
    } catch (_) {
      estado('erro de conexão', 'mau');
      return;
    }
    ws.binaryType = 'arraybuffer';
    S.ws = ws;
    window.ws = ws;
    ws.onopen = () => { ws.send(String(cfg.token)); estado('esperando parear…'); };
    ws.onmessage = (ev) => { if (typeof ev.data === 'string') controle(ev.data); else binaria(ev.data); };
    ws.onerror = () => estado('erro de conexão', 'mau');
    ws.onclose = () => {
      marcarPareado(false);
      fecharDecodificador();
      const e = $('estado');
      if (!e || !e.textContent.startsWith('recusado')) estado('desconectado', 'mau');
    };
  }

  const motor = {
    mandarEntrada,
    encerrar: () => { try { if (S.ws) S.ws.close(1000, 'encerrado pelo tecnico'); } catch (_) { /* closed */ } },
    estaPareado: () => S.pareado,
    monitores: () => S.monitores,
    focar: () => { const c = tela(); if (c) c.focus(); },
    async capturar() {
      const c = tela();
      if (!S.pareado || !c || !c.width) throw new Error('sem imagem');
      return new Promise((res, rej) => c.toBlob((b) => (b ? res(b) : rej(new Error('sem imagem'))), 'image/png'));
    },
  };
  window.zavMotor = motor;

  document.addEventListener('DOMContentLoaded', () => {
    if (window.zavEstrada) return;
    window.zavMotor = motor;
    document.body.classList.add('motor-rele');
    if (window.zavCasca) window.zavCasca.mandarEntrada = mandarEntrada;
    ouvirEntrada();
    setInterval(medir, 1000);
    conectar();
  });
})();
