// The clipboard between this computer and the machine, in both directions.
// This computer's clipboard is the shell's ("area" requests), never the
// browser's; the machine's comes over the control channel (text) and the
// "arquivos" channel (files).
//
//   this computer -> machine: every 500 ms (and on focus) "ler"; the first
//     read of a session only takes the baseline; a text goes with
//     mandarArea, copied files as "colar_lista"; the machine's paste asks
//     "puxar" N and gets the file in frames, then "fim" (or "erro").
//   machine -> this computer: text is written by the engine ("gravar");
//     "colar_oferta" becomes the shell's "virtual"; a paste here brings
//     "puxar_maquina" N, fetched with "baixar" and fed to the shell as
//     "pedaco"/"fim"; "puxar_cancelar" stops it.
//
// Nothing crosses while the bar's switch is off (window.__zavAreaDesligada),
// in a view-only session, or without the ticket's `area` permission; files
// also need `arquivos`. Each pull shows a card with its progress and a
// cancel button; a cancelled pull leaves nothing on the receiving side.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const INTERVALO_MS = 500;
  const FALHAS_AVISO = 6;
  const MAX_ITENS = 10000;
  const NOSSO = 0x40000000;     // our request and download numbers on "arquivos"
  const MAQUINA = 0x80000000;   // the machine's pull numbers
  const QUADRO = 65532;
  const LOTE = 524288;          // bytes per "pedaco" to the shell
  const ESPERA_MS = 20000;

  const casca = () => window.zavCasca;
  const motor = () => window.zavMotor || null;
  const canal = () => { const m = motor(); return (m && m.arquivos) || null; };
  const desligada = () => window.__zavAreaDesligada === true;

  // Whether clipboard content may cross now (files: `arquivos` too).
  function podeCruzar(arquivos) {
    const c = casca(), m = motor();
    if (!c || !c.disponivel || !m || typeof m.mandarArea !== 'function' || desligada()) return false;
    const s = c.sessao || {};
    if (s.pareado !== true || s.modo === 'ver') return false;
    const p = typeof m.pode === 'function' ? m.pode() : null;
    return !!(p && p.area === true && (!arquivos || p.arquivos === true));
  }

  // --- the card --------------------------------------------------------------------------
  let prazoCartao = null, aoCancelar = null;
  function cartao(titulo, texto, { pct = null, ms = 0, cancelar = null } = {}) {
    const c = $('areaCartao');
    if (!c) return;
    $('areaTitulo').textContent = titulo;
    $('areaTexto').textContent = texto || '';
    const barra = $('areaProgresso');
    barra.hidden = pct === null;
    if (pct !== null) barra.value = pct;
    aoCancelar = cancelar;
    $('areaCancelar').hidden = !cancelar;
    c.hidden = false;
    clearTimeout(prazoCartao);
    if (ms) prazoCartao = setTimeout(() => { c.hidden = true; }, ms);
  }
  // Sizes are written as the file window writes them.
  const tamanho = (n) => {
    const a = window.zavArquivosSessao;
    return a && typeof a.tamanho === 'function' ? a.tamanho(n) : n + ' B';
  };
  function andamento(titulo, nome, feito, total, cancelar) {
    const pct = total > 0 ? Math.floor((feito * 100) / total) : 100;
    cartao(titulo + nome, `${pct}% · ${tamanho(feito)} de ${tamanho(total)}`, { pct, cancelar });
  }

  // --- requests on the "arquivos" channel ---------------------------------------------
  let proximo = NOSSO;
  const novoNumero = () => { proximo = proximo >= MAQUINA - 1 ? NOSSO : proximo + 1; return proximo; };
  const esperando = new Map();   // our request number -> {resolver, rejeitar, prazo}
  const baixas = new Map();      // our download number -> function(msg)

  function pedirMaquina(obj) {
    const a = canal();
    if (!a || !a.pronto()) return Promise.reject(new Error('sem conexão com a máquina'));
    const id = novoNumero();
    return new Promise((resolver, rejeitar) => {
      const prazo = setTimeout(() => { esperando.delete(id); rejeitar(new Error('a máquina não respondeu')); }, ESPERA_MS);
      esperando.set(id, { resolver, rejeitar, prazo });
      if (!a.mandar({ ...obj, id })) {
        clearTimeout(prazo);
        esperando.delete(id);
        rejeitar(new Error('sem conexão com a máquina'));
      }
    });
  }

  // Messages of the channel that belong to the clipboard; true when taken.
  function receber(m) {
    if (!m || typeof m.id !== 'number') return false;
    if (m.op === 'colar_oferta') { ofertaDaMaquina(m.itens); return true; }
    if (m.id >= MAQUINA) {
      if (m.op === 'puxar') servirPuxada(m);
      else if (m.op === 'cancelar') { const p = puxadas.get(m.id); if (p) p.cancelada = true; }
      return true;
    }
    if (m.id < NOSSO) return false;
    const w = esperando.get(m.id);
    if (w && !m.dados) {
      esperando.delete(m.id);
      clearTimeout(w.prazo);
      if (m.op === 'erro') w.rejeitar(new Error(m.erro || 'erro')); else w.resolver(m);
      return true;
    }
    const f = baixas.get(m.id);
    if (f) f(m);
    return true;
  }

  // --- this computer's clipboard, polled -------------------------------------------------
  let baseTomada = false, lendo = false, falhas = 0, ouvindo = null;
  async function ler() {
    if (lendo) return;
    if (desligada()) { baseTomada = false; return; }
    if (!podeCruzar(false)) return;
    // The machine's offers and pulls come on the file channel, with or
    // without the file window open: a reader of our own.
    if (podeCruzar(true) && !ouvindo && motor() && motor().arquivos) ouvindo = motor().arquivos.aoMensagem(receber);
    if (baseTomada && !document.hasFocus()) return;
    lendo = true;
    try {
      const r = await casca().pedir('area', { acao: 'ler' });
      falhas = 0;
      if (!baseTomada) { baseTomada = true; return; }   // what was copied before is never sent
      if (!podeCruzar(false)) return;
      if (Array.isArray(r.arquivos) && r.arquivos.length) await colarArquivos(r.arquivos);
      else if (typeof r.texto === 'string' && r.texto) motor().mandarArea(r.texto);
    } catch (e) {
      if (++falhas === FALHAS_AVISO) {
        cartao('A área de transferência deste computador está ocupada',
          'Outro programa está segurando o copiar e colar. Feche programas de área de transferência e tente de novo.', { ms: 10000 });
      }
    } finally {
      lendo = false;
    }
  }

  // --- files from this computer to the machine ---------------------------------------
  let oferta = [];                 // {rel, pasta, tamanho, modificado, caminho}
  const puxadas = new Map();       // machine pull number -> {cancelada}

  async function pedirLocal(acao, campos) {
    const r = await casca().pedir('local', { acao, ...campos });
    return r.local || {};
  }
  async function listarFundo(caminho, rel, itens) {
    const l = await pedirLocal('listar', { caminho });
    for (const i of l.itens || []) {
      if (i.link) continue;
      if (itens.length >= MAX_ITENS) throw new Error('itens demais para colar de uma vez');
      const c = l.caminho + (l.caminho.endsWith('/') ? '' : '/') + i.nome;
      const r = rel + '\\' + i.nome;
      itens.push({ rel: r, pasta: !!i.pasta, tamanho: i.pasta ? 0 : i.tamanho || 0, modificado: i.modificado || null, caminho: c });
      if (i.pasta) await listarFundo(c, r, itens);
    }
  }

  async function colarArquivos(arquivos) {
    const erro = 'Não deu para copiar para a máquina';
    const a = canal();
    if (!podeCruzar(true) || !a || !a.pronto()) {
      cartao(erro, 'Copiar arquivo só funciona em sessão de controlar, com a permissão de arquivos.', { ms: 10000 });
      return;
    }
    const itens = [];
    try {
      for (const f of arquivos) {
        if (itens.length >= MAX_ITENS) throw new Error('itens demais para colar de uma vez');
        itens.push({ rel: f.nome, pasta: !!f.pasta, tamanho: f.pasta ? 0 : f.tamanho || 0, modificado: null, caminho: f.caminho });
        if (f.pasta) await listarFundo(f.caminho, f.nome, itens);
      }
      await pedirMaquina({ op: 'colar_lista', itens: itens.map(({ rel, pasta, tamanho: t, modificado }) => ({ rel, pasta, tamanho: t, modificado })) });
      oferta = itens;
    } catch (e) {
      const t = String((e && e.message) || e);
      if (/tela de login|tela de bloqueio/i.test(t)) return;
      cartao(erro, /OpenClipboard|ocupada/.test(t)
        ? 'A área de transferência da máquina está presa (tela bloqueada?). Copie de novo depois do login.' : t, { ms: 10000 });
    }
  }

  async function servirPuxada(m) {
    const a = canal();
    const item = Number.isInteger(m.indice) ? oferta[m.indice] : undefined;
    if (!a) return;
    if (!item || item.pasta) { a.mandar({ op: 'erro', id: m.id, erro: 'item desconhecido' }); return; }
    const p = { cancelada: false };
    puxadas.set(m.id, p);
    const cancelar = () => {
      if (p.cancelada) return;
      p.cancelada = true;
      a.mandar({ op: 'erro', id: m.id, erro: 'cópia cancelada pelo técnico' });
      cartao('Cópia para a máquina cancelada', item.rel, { ms: 5000 });
    };
    try {
      let feito = 0;
      andamento('Copiando para a máquina: ', item.rel, 0, item.tamanho, cancelar);
      while (feito < item.tamanho && !p.cancelada) {
        const l = await pedirLocal('ler', { caminho: item.caminho, numero: feito });
        const bytes = Uint8Array.from(atob(l.dados || ''), (c) => c.charCodeAt(0));
        if (!bytes.length) throw new Error('o arquivo diminuiu enquanto era copiado');
        for (let i = 0; i < bytes.length && !p.cancelada; i += QUADRO) {
          const parte = bytes.subarray(i, Math.min(i + QUADRO, bytes.length, i + item.tamanho - feito));
          if (!parte.length) break;
          await a.mandarQuadro(m.id, parte);
          feito += parte.length;
        }
        if (!p.cancelada) andamento('Copiando para a máquina: ', item.rel, feito, item.tamanho, cancelar);
      }
      if (p.cancelada) return;
      a.mandar({ op: 'fim', id: m.id });
      cartao('Cópia na máquina terminada', item.rel, { ms: 5000 });
    } catch (e) {
      if (!p.cancelada) {
        a.mandar({ op: 'erro', id: m.id, erro: String((e && e.message) || e) });
        cartao('Não deu para copiar para a máquina', String((e && e.message) || e), { ms: 10000 });
      }
    } finally {
      puxadas.delete(m.id);
    }
  }

  // --- files from the machine to this computer ---------------------------------------
  let ofertaMaq = [];
  const puxadasMaq = new Map();    // shell pull number -> download

  function ofertaDaMaquina(lista) {
    if (!podeCruzar(true) || !Array.isArray(lista)) return;
    const itens = lista.filter((i) => i && typeof i.rel === 'string' && typeof i.caminho === 'string').slice(0, MAX_ITENS);
    if (!itens.length) return;
    ofertaMaq = itens;
    casca().pedir('area', { acao: 'virtual', itens: itens.map((i) => ({
      rel: i.rel, pasta: i.pasta === true, tamanho: Number.isInteger(i.tamanho) && i.tamanho >= 0 ? i.tamanho : 0,
      modificado: typeof i.modificado === 'string' ? i.modificado : null })) }, 30000)
      .catch((e) => cartao('Não deu para copiar da máquina', String((e && e.message) || e), { ms: 10000 }));
  }

  const base64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(s);
  };

  function puxarDaMaquina(ev) {
    const transf = ev.id;
    const fim = (texto) => casca().pedir('area', { acao: 'fim', transf, texto }).catch(() => {});
    const item = ofertaMaq[ev.indice];
    if (!item || item.pasta) { fim('item desconhecido'); return; }
    const a = canal();
    const T = novoNumero();
    const b = { T, parado: false, fila: [], enviando: false, feito: 0, total: item.tamanho || 0, acabou: null };
    const titulo = 'Copiando da máquina: ';
    const cancelar = () => {
      if (b.parado) return;
      parar('cópia cancelada pelo técnico');
      cartao('Cópia da máquina cancelada', item.rel, { ms: 5000 });
    };
    function parar(erro) {
      b.parado = true;
      baixas.delete(T);
      puxadasMaq.delete(transf);
      if (a) a.mandar({ op: 'cancelar', id: T });
      if (erro !== null) fim(erro);
    }
    b.cancelar = () => parar(null);
    // Pieces go to the shell one request after the other, in order.
    async function escoar() {
      if (b.enviando) return;
      b.enviando = true;
      try {
        while (b.fila.length && !b.parado) {
          let n = 0;
          const lote = [];
          while (b.fila.length && n < LOTE) { const q = b.fila.shift(); lote.push(q); n += q.length; }
          const junto = new Uint8Array(n);
          let o = 0;
          for (const q of lote) { junto.set(q, o); o += q.length; }
          await casca().pedir('area', { acao: 'pedaco', transf, mensagem: base64(junto) }, 30000);
          b.feito += n;
          if (!b.parado) andamento(titulo, item.rel, b.feito, b.total, cancelar);
        }
        if (!b.parado && b.acabou !== null && !b.fila.length) {
          b.parado = true;
          baixas.delete(T);
          puxadasMaq.delete(transf);
          await fim(b.acabou);
          if (b.acabou) cartao('Não deu para copiar da máquina', b.acabou, { ms: 10000 });
          else cartao('Cópia da máquina terminada', item.rel, { ms: 5000 });
        }
      } catch (e) {
        if (!b.parado) parar(String((e && e.message) || e));
      } finally {
        b.enviando = false;
      }
    }
    baixas.set(T, (m) => {
      if (b.parado) return;
      if (m.dados) { b.fila.push(new Uint8Array(m.dados)); escoar(); return; }
      if (m.op === 'inicio') { if (Number.isInteger(m.tamanho)) b.total = m.tamanho; return; }
      if (m.op === 'fim') { b.acabou = ''; escoar(); return; }
      if (m.op === 'erro') { b.acabou = m.erro || 'a máquina não mandou o arquivo'; escoar(); }
    });
    puxadasMaq.set(transf, b);
    andamento(titulo, item.rel, 0, b.total, cancelar);
    if (!a || !a.mandar({ op: 'baixar', id: T, caminho: item.caminho })) {
      parar('sem conexão com a máquina');
      cartao('Não deu para copiar da máquina', 'sem conexão com a máquina', { ms: 10000 });
    }
  }

  function eventoDaCasca(ev) {
    if (ev.evento === 'puxar_maquina' && Number.isInteger(ev.id)) puxarDaMaquina(ev);
    else if (ev.evento === 'puxar_cancelar') { const b = puxadasMaq.get(ev.id); if (b) b.cancelar(); }
  }

  window.zavAreaSessao = Object.freeze({ receber, colarArquivos, ler });
  window.zavColarArquivos = colarArquivos;
  const c = casca();
  if (!c || !c.disponivel) return;
  c.aoEvento(eventoDaCasca);
  const bt = $('areaCancelar');
  if (bt) bt.addEventListener('click', () => { if (aoCancelar) aoCancelar(); });
  setInterval(ler, INTERVALO_MS);
  window.addEventListener('focus', ler);
})();
