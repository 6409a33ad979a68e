// The session bar: the technician's controls over the remote picture. It
// never speaks to the machine itself: everything goes through the engine
// object window.zavMotor, and everything it learns arrives as document
// events. The machine's switches and actions, chat and drawing live in
// ui_maquina.js, ui_chat.js and ui_desenho.js and use the helpers published
// here as window.zavBarra.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const cfg = window.__zav || {};
  const ver = cfg.modo === 'ver';
  const M = () => window.zavMotor || null;

  const ESCONDER_MS = 1800;
  const ESCONDER_INICIO_MS = 3000;
  const AVISO_MS = 2800;
  const MAX_MONITORES = 16;
  const DISCO_ACESO = 65536;
  const REDE_ACESA = 32768;

  const B = {
    fixada: false, mouseNaBarra: false, ajuste: 'janela', mostrarCursor: cfg.pref_cursor !== 'nao',
    ultimoCursor: null, qualidadeAplicada: false,
    recenteSalvo: false, atividade: true, seguir: false, ajusteAntes: 'janela', cheia: false, encerrada: false,
    mouseNaImagem: false, cxFixado: false,
  };

  // --- Engine access, with the older engine's globals as fallback -------------------
  function motor(nome) {
    const m = M();
    return m && typeof m[nome] === 'function' ? m[nome].bind(m) : null;
  }
  function pareado() {
    const f = motor('estaPareado');
    return f ? !!f() : window.pareado === true;
  }
  function liberado() {
    const f = motor('liberado');
    return f ? !!f() : pareado();
  }
  function enviar(tipo, corpo) {
    if (!pareado()) return false;
    const f = motor('mandarEntrada') || (typeof window.mandarEntrada === 'function' ? window.mandarEntrada : null);
    if (!f) return false;
    try { return f(tipo, corpo) !== false; } catch (e) { return false; }
  }
  function focar() {
    const f = motor('focar');
    if (f) f();
    else { const c = $('video') || $('tela'); if (c) c.focus(); }
  }
  // Focus given back from a key press waits for the key's release, so that
  // the release does not reach the machine alone.
  function focarDepoisDaTecla() {
    let prazo = null;
    const f = () => { document.removeEventListener('keyup', f, true); clearTimeout(prazo); focar(); };
    document.addEventListener('keyup', f, true);
    prazo = setTimeout(f, 500);
  }
  // What the other bar scripts add to window.zavBarra.
  function gancho(nome) {
    const f = window.zavBarra && window.zavBarra[nome];
    if (typeof f === 'function') f();
  }
  function encerrarMotor() {
    const f = motor('encerrar');
    if (f) return f();
    try { if (window.ws) window.ws.close(1000, 'encerrado pelo tecnico'); } catch (_) { /* closed */ }
  }

  // --- Short notices and the confirmation ---------------------------------------------
  let prazoAviso = null;
  function aviso(texto, ms) {
    const a = $('aviso');
    if (!a) return;
    a.textContent = texto;
    a.hidden = false;
    clearTimeout(prazoAviso);
    prazoAviso = setTimeout(() => { a.hidden = true; }, ms || AVISO_MS);
  }

  let confirmando = null;
  function confirmar(pergunta, rotuloSim) {
    const caixa = $('confirmacao'), sim = $('confSim'), nao = $('confNao');
    if (confirmando) confirmando(false);
    $('confPergunta').textContent = pergunta;
    sim.textContent = rotuloSim;
    caixa.hidden = false;
    mostrarBarra();
    return new Promise((resolver) => {
      confirmando = (r, porTecla) => {
        confirmando = null;
        caixa.hidden = true;
        if (porTecla) focarDepoisDaTecla(); else focar();
        agendarEsconder();
        resolver(r);
      };
      nao.focus();
    });
  }
  function prepararConfirmacao() {
    const caixa = $('confirmacao'), sim = $('confSim'), nao = $('confNao');
    // A click with detail 0 came from the keyboard (Enter or space).
    sim.addEventListener('click', (ev) => confirmando && confirmando(true, ev.detail === 0));
    nao.addEventListener('click', (ev) => confirmando && confirmando(false, ev.detail === 0));
    caixa.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); if (confirmando) confirmando(false, true); }
      if (ev.key === 'Tab') { ev.preventDefault(); (document.activeElement === sim ? nao : sim).focus(); }
    });
  }

  // --- Showing and hiding the bar -----------------------------------------------------
  const barra = () => $('barra');
  let prazoEsconder = null;
  function mostrarBarra() {
    const b = barra();
    if (b) b.classList.remove('escondida');
  }
  function algoAberto() {
    const ids = ['menuTela', 'menuAcoes', 'popMonitor', 'painelChat', 'confirmacao'];
    if (!B.cxFixado) ids.push('painelConexao');
    return ids.some((id) => $(id) && !$(id).hidden);
  }
  function podeEsconder() {
    const b = barra();
    return !B.fixada && !B.mouseNaBarra && !algoAberto() && !(b && b.contains(document.activeElement)) && liberado();
  }
  function agendarEsconder(ms) {
    clearTimeout(prazoEsconder);
    if (!B.cheia) return;
    prazoEsconder = setTimeout(function tentar() {
      if (!B.cheia) return;
      if (podeEsconder()) barra().classList.add('escondida');
      else prazoEsconder = setTimeout(tentar, ESCONDER_MS);
    }, ms || ESCONDER_MS);
  }
  function prepararEsconder() {
    const b = barra();
    b.addEventListener('mouseenter', () => { B.mouseNaBarra = true; mostrarBarra(); });
    b.addEventListener('mouseleave', () => { B.mouseNaBarra = false; agendarEsconder(); });
    b.addEventListener('focusin', () => mostrarBarra());
    b.addEventListener('focusout', () => agendarEsconder());
    document.addEventListener('mousemove', (ev) => {
      if (!B.cheia || ev.clientY > 28) return;
      const q = b.getBoundingClientRect();
      if (ev.clientX >= q.left - 70 && ev.clientX <= q.right + 70) { mostrarBarra(); agendarEsconder(); }
    });
    // A button pressed with the mouse leaves the keyboard with the picture.
    b.addEventListener('mousedown', (ev) => { if (ev.target.closest('button')) ev.preventDefault(); });
    b.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      fecharPaineis(true);
      focarDepoisDaTecla();
    });
    document.addEventListener('mousedown', (ev) => {
      for (const [painel, botao] of [['menuTela', 'btTela'], ['menuAcoes', 'btAcoes'], ['popMonitor', 'btMonitor'],
        ['painelConexao', 'btConexao'], ['painelChat', 'btChat']]) {
        const p = $(painel);
        if (!p || p.hidden || p.contains(ev.target) || $(botao).contains(ev.target)) continue;
        if (painel === 'painelConexao' && B.cxFixado) continue;
        abrirPainel(painel, botao, false);
      }
    });
  }
  function abrirPainel(painel, botao, sim) {
    const p = $(painel), b = $(botao);
    if (!p) return;
    const era = !p.hidden;
    p.hidden = !sim;
    if (b) b.setAttribute('aria-expanded', String(!!sim));
    if (era !== !!sim) p.dispatchEvent(new CustomEvent(sim ? 'zav-aberto' : 'zav-fechado'));
    if (!sim) agendarEsconder();
  }
  function fecharPaineis(tudo) {
    for (const [painel, botao] of [['menuTela', 'btTela'], ['menuAcoes', 'btAcoes'], ['popMonitor', 'btMonitor'],
      ['painelChat', 'btChat'], ['painelConexao', 'btConexao']]) {
      if (painel === 'painelConexao' && B.cxFixado && !tudo) continue;
      abrirPainel(painel, botao, false);
    }
  }
  function alternar(painel, botao) {
    const abrir = $(painel).hidden;
    if (abrir) fecharPaineis(false);
    abrirPainel(painel, botao, abrir);
    if (abrir) mostrarBarra();
  }

  // --- "Tela" menu: adjustment, quality, remote cursor, about --------------------------
  function aplicarOriginal() {
    const v = $('video');
    if (!v) return;
    if (B.ajuste !== 'original' || !v.videoWidth) { v.style.width = ''; v.style.height = ''; return; }
    const r = window.devicePixelRatio || 1;
    v.style.width = (v.videoWidth / r) + 'px';
    v.style.height = (v.videoHeight / r) + 'px';
  }
  function ajustar(modo, calado) {
    B.ajuste = modo === 'original' ? 'original' : 'janela';
    document.body.classList.toggle('original', B.ajuste === 'original');
    aplicarOriginal();
    marcarMenuTela();
    desenharCursor();
    if (!calado) aviso(B.ajuste === 'original' ? 'Tamanho original (role para ver o resto).' : 'Ajustada à janela.');
  }
  function escolherQualidade(n) {
    const s = $('qualidade');
    s.value = String(n);
    s.dispatchEvent(new Event('change'));
    marcarMenuTela();
  }
  function marcarMenuTela() {
    const marcar = (id, sim) => { const e = $(id); if (e) e.setAttribute('aria-checked', String(!!sim)); };
    marcar('mtJanela', B.ajuste === 'janela');
    marcar('mtOriginal', B.ajuste === 'original');
    const q = $('qualidade').value;
    marcar('mtQ0', q === '0'); marcar('mtQ1', q === '1'); marcar('mtQ2', q === '2');
    marcar('mtCursor', B.mostrarCursor);
  }
  function prepararMenuTela() {
    $('btTela').addEventListener('click', () => alternar('menuTela', 'btTela'));
    const item = (id, f) => $(id).addEventListener('click', () => { f(); abrirPainel('menuTela', 'btTela', false); focar(); });
    item('mtJanela', () => ajustar('janela'));
    item('mtOriginal', () => ajustar('original'));
    item('mtQ0', () => escolherQualidade(0));
    item('mtQ1', () => escolherQualidade(1));
    item('mtQ2', () => escolherQualidade(2));
    item('mtCursor', () => {
      B.mostrarCursor = !B.mostrarCursor;
      marcarMenuTela();
      desenharCursor();
      aviso(B.mostrarCursor ? 'Mostrando o cursor da máquina.' : 'Cursor da máquina escondido.');
    });
    item('mtSobre', () => {
      if (window.zavSobre && typeof window.zavSobre.abrir === 'function') window.zavSobre.abrir();
      else aviso('Sobre o Telvo e as licenças: em breve.');
    });
    $('qualidade').addEventListener('change', marcarMenuTela);
    const v = $('video');
    if (v) {
      v.addEventListener('resize', () => { aplicarOriginal(); desenharCursor(); });
      v.addEventListener('mouseenter', () => { B.mouseNaImagem = true; desenharCursor(); });
      v.addEventListener('mouseleave', () => { B.mouseNaImagem = false; desenharCursor(); });
    }
    setInterval(() => { if (B.ajuste === 'original') aplicarOriginal(); }, 1000);
    window.addEventListener('resize', desenharCursor);
    marcarMenuTela();
  }

  // --- Remote cursor and following it -------------------------------------------------
  // Where the picture is drawn inside the video element (letterbox excluded).
  function quadro() {
    const v = $('video');
    if (!v || v.hidden || !v.videoWidth || !v.videoHeight) return null;
    const q = v.getBoundingClientRect();
    if (!(q.width > 0 && q.height > 0)) return null;
    const e = Math.min(q.width / v.videoWidth, q.height / v.videoHeight);
    const w = v.videoWidth * e, h = v.videoHeight * e;
    return { left: q.left + (q.width - w) / 2, top: q.top + (q.height - h) / 2, width: w, height: h };
  }
  function desenharCursor() {
    const c = $('cursorRemoto');
    if (!c) return;
    const u = B.ultimoCursor, q = quadro();
    const esconder = !B.mostrarCursor || !u || !u.visivel || !q || (B.mouseNaImagem && !ver && !window.__zavSemControle);
    c.hidden = !!esconder;
    if (esconder) return;
    c.style.left = (q.left + u.nx * q.width) + 'px';
    c.style.top = (q.top + u.ny * q.height) + 'px';
  }
  function seguirCursor() {
    const palco = $('palco'), u = B.ultimoCursor, q = quadro();
    if (!B.seguir || !palco || !u || !q) return;
    const p = palco.getBoundingClientRect();
    const x = q.left + u.nx * q.width - p.left, y = q.top + u.ny * q.height - p.top;
    const mx = p.width * 0.15, my = p.height * 0.15;
    if (x < mx) palco.scrollLeft -= mx - x;
    else if (x > p.width - mx) palco.scrollLeft += x - (p.width - mx);
    if (y < my) palco.scrollTop -= my - y;
    else if (y > p.height - my) palco.scrollTop += y - (p.height - my);
  }
  function prepararSeguir() {
    const bt = $('btSeguir');
    bt.addEventListener('click', () => {
      B.seguir = !B.seguir;
      bt.setAttribute('aria-pressed', String(B.seguir));
      if (B.seguir) {
        B.ajusteAntes = B.ajuste;
        ajustar('original', true);
        seguirCursor();
        aviso('Seguindo o cursor da máquina: a imagem anda junto com ele.');
      } else {
        ajustar(B.ajusteAntes, true);
        aviso('Parou de seguir o cursor da máquina.');
      }
    });
    document.addEventListener('zav-cursor', (ev) => {
      const d = ev.detail || {};
      B.ultimoCursor = { nx: d.nx, ny: d.ny, visivel: d.visivel === true };
      desenharCursor();
      seguirCursor();
    });
  }

  // --- Monitors: map and buttons ------------------------------------------------------
  function monitoresValidos(mapa) {
    const lista = (mapa && Array.isArray(mapa.lista) ? mapa.lista : []).filter((m) => m && typeof m === 'object' &&
      [m.n, m.x, m.y, m.l, m.a].every(Number.isFinite) && m.l > 0 && m.a > 0).slice(0, MAX_MONITORES);
    return lista;
  }
  function desenharMapa() {
    const mapa = $('mapaMonitores'), nota = $('notaMonitor');
    const m = (motor('monitores') && motor('monitores')()) || null;
    let lista = monitoresValidos(m);
    const atual = m && m.atual !== undefined && m.atual !== null ? String(m.atual) : '';
    const real = lista.length;
    if (!lista.length) lista = [{ n: 0, x: 0, y: 0, l: 16, a: 9, principal: true }];
    mapa.textContent = '';
    const x0 = Math.min(...lista.map((x) => x.x)), y0 = Math.min(...lista.map((x) => x.y));
    const x1 = Math.max(...lista.map((x) => x.x + x.l)), y1 = Math.max(...lista.map((x) => x.y + x.a));
    const W = mapa.clientWidth || 240, H = mapa.clientHeight || 120, margem = 8;
    const e = Math.min((W - 2 * margem) / (x1 - x0), (H - 2 * margem) / (y1 - y0));
    const ox = (W - (x1 - x0) * e) / 2, oy = (H - (y1 - y0) * e) / 2;
    lista.forEach((x, i) => {
      const r = document.createElement('div');
      r.className = 'monitor';
      const corrente = atual === 'todos' || String(x.n) === atual || (atual === '' && (x.principal === true || lista.length === 1));
      if (corrente) r.classList.add('atual');
      r.style.left = (ox + (x.x - x0) * e) + 'px';
      r.style.top = (oy + (x.y - y0) * e) + 'px';
      r.style.width = Math.max(1, x.l * e - 2) + 'px';
      r.style.height = Math.max(1, x.a * e - 2) + 'px';
      r.textContent = String((Number.isFinite(x.n) ? x.n : i) + 1);
      mapa.appendChild(r);
    });
    nota.textContent = real >= 2 ? real + ' monitores nesta máquina. Escolha qual ver nos botões da barra.'
      : 'Mostrando o monitor principal.';
  }
  function botoesDeMonitor(mapa) {
    const g = $('sbMonitores');
    g.textContent = '';
    const lista = mapa && Array.isArray(mapa.lista) ? mapa.lista.slice(0, MAX_MONITORES) : [];
    const atual = mapa && mapa.atual !== undefined && mapa.atual !== null ? String(mapa.atual) : '';
    g.hidden = lista.length < 2;
    if (g.hidden) return;
    const botao = (rotulo, valor, titulo) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = rotulo;
      b.value = String(valor);
      b.title = titulo;
      b.setAttribute('aria-pressed', String(atual === String(valor)));
      b.addEventListener('click', () => {
        const f = motor('escolherMonitor');
        if (!f || !f(valor)) aviso('Ainda não há conexão com a máquina.');
      });
      g.appendChild(b);
    };
    lista.forEach((x, i) => {
      const n = x && Number.isFinite(x.n) ? x.n : i;
      botao(String(i + 1), n, 'Mostrar o monitor ' + (i + 1) + (x && x.principal ? ' (o principal)' : ''));
    });
    if (mapa.todos === true) botao('Todos', 255, 'Mostrar todos os monitores');
  }
  function prepararMonitores() {
    $('btMonitor').addEventListener('click', () => {
      alternar('popMonitor', 'btMonitor');
      if (!$('popMonitor').hidden) desenharMapa();
    });
    let atualAntes = null;
    document.addEventListener('zav-monitores', (ev) => {
      const d = ev.detail || {};
      botoesDeMonitor(d);
      if (!$('popMonitor').hidden) desenharMapa();
      const atual = d.atual === undefined ? '' : String(d.atual);
      if (atualAntes !== null && atual !== atualAntes && window.zavBarra.aoTrocarMonitor) window.zavBarra.aoTrocarMonitor();
      atualAntes = atual;
    });
  }

  // --- Activity lights ----------------------------------------------------------------
  function taxa(bps) {
    return bps >= 1048576 ? (bps / 1048576).toFixed(1) + ' MB/s' : Math.round(bps / 1024) + ' KB/s';
  }
  function apagarAtividade() {
    for (const id of ['btDisco', 'btRede']) {
      const b = $(id);
      b.classList.remove('aceso');
      b.title = B.atividade ? (id === 'btDisco' ? 'Disco da máquina: ' : 'Rede da máquina: ') + taxa(0) +
        ' (clique para desligar disco e rede)' : 'Disco e rede desligados (clique para ligar)';
      b.setAttribute('aria-pressed', String(B.atividade));
    }
  }
  function prepararAtividade() {
    apagarAtividade();
    for (const id of ['btDisco', 'btRede']) {
      $(id).addEventListener('click', () => {
        const f = motor('atividade');
        if (!f) return aviso('Disco e rede: em breve.');
        B.atividade = !B.atividade;
        f(B.atividade);
        apagarAtividade();
      });
    }
    document.addEventListener('zav-atividade', (ev) => {
      if (!B.atividade) return;
      const d = ev.detail || {};
      const luz = (id, bps, limite, nome) => {
        const b = $(id);
        b.classList.toggle('aceso', bps >= limite);
        b.title = nome + taxa(bps) + ' (clique para desligar disco e rede)';
      };
      luz('btDisco', Number(d.disco) || 0, DISCO_ACESO, 'Disco da máquina: ');
      luz('btRede', Number(d.rede) || 0, REDE_ACESA, 'Rede da máquina: ');
    });
  }

  // --- Local switches -----------------------------------------------------------------
  function prepararLocais() {
    const par = [
      ['btTeclado', '__zavSemControle', 'Você voltou a controlar a máquina.', 'Teclado e mouse desligados: agora você só vê.'],
      ['btArea', '__zavAreaDesligada', 'Copiar e colar ligado.', 'Copiar e colar desligado: nada passa pela área de transferência.'],
    ];
    for (const [id, flag, ligou, desligou] of par) {
      const b = $(id);
      if (ver) {
        b.disabled = true;
        b.title = 'Só em sessão de controlar';
        b.setAttribute('aria-pressed', 'false');
        continue;
      }
      window[flag] = false;
      b.setAttribute('aria-pressed', 'true');
      b.addEventListener('click', () => {
        window[flag] = !window[flag];
        b.setAttribute('aria-pressed', String(!window[flag]));
        aviso(window[flag] ? desligou : ligou);
        desenharCursor();
        if (window.zavCasca && typeof window.zavCasca.reavaliarTeclas === 'function') window.zavCasca.reavaliarTeclas();
      });
    }
  }

  // --- Full screen, ending ------------------------------------------------------------
  function telaCheia(sim) {
    B.cheia = !!sim;
    document.body.classList.toggle('cheia', B.cheia);
    $('btTelaCheia').setAttribute('aria-pressed', String(B.cheia));
    if (B.cheia) agendarEsconder();
    else { clearTimeout(prazoEsconder); mostrarBarra(); }
    window.dispatchEvent(new Event('resize'));
  }
  function prepararTelaCheia() {
    $('btTelaCheia').addEventListener('click', () => {
      const querer = !B.cheia;
      const casca = window.zavCasca;
      if (casca && casca.disponivel) { casca.telaCheia(querer); telaCheia(querer); return; }
      if (querer) document.documentElement.requestFullscreen().then(() => telaCheia(true), () => {});
      else if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      else telaCheia(false);
    });
    document.addEventListener('fullscreenchange', () => telaCheia(!!document.fullscreenElement));
  }
  async function encerrar() {
    if (!(await confirmar('Encerrar a sessão? A conexão com a máquina será fechada.', 'Encerrar'))) return;
    if (window.zavBarra.pararGravacao) window.zavBarra.pararGravacao();
    gancho('desligarChaves');
    B.encerrada = true;
    encerrarMotor();
    fecharPaineis(true);
    barra().classList.add('escondida', 'fim');
    const e = $('estado');
    if (e) e.textContent = 'sessão encerrada';
    $('estadoTitulo').textContent = 'Sessão encerrada';
    $('estadoTexto').textContent = 'A conexão com a máquina foi fechada. Pode fechar esta janela.';
    $('estadoCodigo').hidden = true;
    $('estadoAutonomo').hidden = true;
    $('estadoSessao').hidden = false;
    setTimeout(() => { try { window.close(); } catch (_) { /* the window decides */ } }, 300);
  }

  // --- Session up: quality from the settings, recent sessions, dropped switches ---------
  function qualidadeDasPreferencias() {
    if (B.qualidadeAplicada) return;
    B.qualidadeAplicada = true;
    const q = String(cfg.pref_qualidade || '');
    const s = $('qualidade');
    if ((q !== '1' && q !== '2') || s.value === q) return;
    escolherQualidade(q);
    setTimeout(() => { if (s.value === q) s.dispatchEvent(new Event('change')); }, 1500);
  }
  function salvarRecente() {
    if (B.recenteSalvo) return;
    B.recenteSalvo = true;
    const id = String(cfg.maquina || '').replace(/\D/g, '');
    if (!id) return;
    try {
      let lista = JSON.parse(localStorage.getItem('telvo.recentes') || '[]');
      if (!Array.isArray(lista)) lista = [];
      lista = lista.filter((x) => x && typeof x === 'object' && x.id !== id);
      lista.unshift({ id, modo: ver ? 'ver' : 'mexer', quando: Date.now() });
      localStorage.setItem('telvo.recentes', JSON.stringify(lista.slice(0, 10)));
    } catch (_) { /* storage is optional */ }
  }
  function prepararSessao() {
    const ponto = $('ponto');
    const nomes = { on: 'boa', medio: 'média', mau: 'ruim' };
    let estava = false;
    const olhar = () => {
      const c = ['on', 'medio', 'mau'].find((x) => ponto.classList.contains(x));
      ponto.title = 'Qualidade da conexão: ' + (c ? nomes[c] : 'ainda medindo') + ' (detalhes no botão Conexão)';
      const agora = pareado();
      if (agora && !estava) { qualidadeDasPreferencias(); salvarRecente(); }
      if (!agora && estava) gancho('soltarChaves');
      estava = agora;
      gancho('marcarSom');
    };
    new MutationObserver(olhar).observe(ponto, { attributes: true, attributeFilter: ['class'] });
    document.addEventListener('zav-liberado', olhar);
    window.addEventListener('pagehide', () => {
      if (B.encerrada) return;
      if (window.zavBarra.pararGravacao) window.zavBarra.pararGravacao();
      gancho('desligarChaves');
    });
    document.addEventListener('zav-tela-segura', (ev) => {
      if (ev.detail && ev.detail.disponivel === false) {
        aviso('A máquina está numa tela protegida (senha ou permissão do sistema): a imagem volta quando ela sair dela.', 7000);
      }
    });
  }

  // --- Theme --------------------------------------------------------------------------
  function prepararTema() {
    let tema = 'sistema';
    try { tema = localStorage.getItem('telvo.tema') || 'sistema'; } catch (_) { /* default */ }
    const escuro = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    const aplicar = () => {
      const e = tema === 'escuro' || (tema === 'sistema' && !!(escuro && escuro.matches));
      document.documentElement.classList.toggle('escuro', e);
      document.documentElement.classList.toggle('claro', !e);
    };
    if (escuro && escuro.addEventListener) escuro.addEventListener('change', aplicar);
    aplicar();
  }

  // --- The connection panel, "em breve" buttons ---------------------------------------
  function prepararConexao() {
    $('btConexao').addEventListener('click', () => alternar('painelConexao', 'btConexao'));
    const fixar = $('cxFixar');
    fixar.addEventListener('click', () => {
      B.cxFixado = !B.cxFixado;
      fixar.setAttribute('aria-pressed', String(B.cxFixado));
      $('painelConexao').classList.toggle('canto', B.cxFixado);
      agendarEsconder();
    });
    for (const b of document.querySelectorAll('[data-embreve]')) {
      b.addEventListener('click', () => aviso((b.getAttribute('aria-label') || b.textContent).trim() + ': em breve.'));
    }
  }

  // Shared with the chat and drawing scripts.
  window.zavBarra = {
    ver, aviso, confirmar, enviar, pareado, liberado, focar, focarDepoisDaTecla, motor, mostrarBarra, agendarEsconder, abrirPainel,
    alternar, fecharPaineis, quadro,
    // Filled by ui_maquina.js, ui_desenho.js and the recording.
    desligarChaves: null, soltarChaves: null, marcarSom: null, aoTrocarMonitor: null, pararGravacao: null,
  };

  function comecar() {
    prepararTema();
    prepararConfirmacao();
    prepararEsconder();
    prepararMenuTela();
    prepararSeguir();
    prepararMonitores();
    prepararAtividade();
    prepararLocais();
    prepararTelaCheia();
    prepararConexao();
    prepararSessao();
    $('btFixar').addEventListener('click', () => {
      B.fixada = !B.fixada;
      $('btFixar').setAttribute('aria-pressed', String(B.fixada));
      if (B.fixada) mostrarBarra(); else agendarEsconder();
    });
    $('btEncerrar').addEventListener('click', encerrar);
    $('semE2E').hidden = !!window.zavEstrada || !window.ws;
    if (B.cheia) agendarEsconder(ESCONDER_INICIO_MS);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', comecar);
  else comecar();
})();
