// The session's file window ("Arquivos"): this computer on the left, the
// transfer queue in the middle, the machine on the right. This computer is
// served by the shell's "local" request; the machine by the "arquivos"
// channel of the engine (window.zavMotor.arquivos).
//
//   task: na fila -> transferindo -> pronto | erro: ... | cancelado
//   folder: its own task creates it and queues its items right after it
//           (depth first); it stays "transferindo" until they all end, and
//           cancelling it cancels what is left of them
//   upload:   enviar -> (ler -> frame)* -> fim
//   download: abrir (local) -> baixar -> inicio -> (frames -> pedaco -> recebido)* -> fim -> fechar
//             any failure or cancel -> descartar (no partial file stays)
//
// The bar's button calls window.zavArquivosSessao.alternar(); abrir() opens.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, texto) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (texto !== undefined) e.textContent = texto;
    return e;
  };
  const ESPERA_MS = 20000;
  const MAQUINA = 0x80000000;
  const QUADRO = 65532;
  // What one request to this computer carries: its Base64 stays within the
  // shell's limit for a large request.
  const PECA = 786432;
  // A download runs at most this far ahead of what is written here.
  const JANELA = 4 * PECA;

  const motor = () => (window.zavMotor && window.zavMotor.arquivos) || null;
  const prontoCanal = () => { const a = motor(); return !!(a && a.pronto()); };

  // --- requests ------------------------------------------------------------------------
  let contador = 0;
  const novoNumero = () => ++contador;
  const esperando = new Map();   // id -> {resolver, rejeitar, prazo}
  const transferencias = new Map();  // id -> function(msg)

  function falha(texto, m) {
    const e = new Error(texto || 'erro');
    e.sistema = !!(m && m.sistema);
    e.existe = !!(m && m.existe);
    return e;
  }

  function pedirMaquina(obj, id) {
    const a = motor();
    if (!a || !a.pronto()) return Promise.reject(falha('sem conexão com a máquina'));
    const n = id || novoNumero();
    return new Promise((resolver, rejeitar) => {
      const prazo = setTimeout(() => { esperando.delete(n); rejeitar(falha('a máquina não respondeu')); }, ESPERA_MS);
      esperando.set(n, { resolver, rejeitar, prazo });
      let ok = false;
      try { ok = a.mandar({ ...obj, id: n }); } catch (_) { ok = false; }
      if (!ok) { clearTimeout(prazo); esperando.delete(n); rejeitar(falha('sem conexão com a máquina')); }
    });
  }

  function aoMensagem(m) {
    if (typeof m.id !== 'number') return;
    if (m.dados) {
      const f = transferencias.get(m.id);
      if (f) f(m);
      return;
    }
    if (m.op === 'puxar' || m.op === 'colar_oferta' || (m.op === 'cancelar' && m.id >= MAQUINA)) return;
    const w = esperando.get(m.id);
    if (w) {
      esperando.delete(m.id);
      clearTimeout(w.prazo);
      if (m.op === 'erro') w.rejeitar(falha(m.erro, m)); else w.resolver(m);
      return;
    }
    const f = transferencias.get(m.id);
    if (f) f(m);
  }

  async function pedirLocal(acao, campos) {
    const c = window.zavCasca;
    if (!c || !c.disponivel) throw falha('este computador não respondeu');
    try {
      const r = await c.pedir('local', { acao, ...campos });
      return r.local || {};
    } catch (e) {
      const l = (e && e.resposta && e.resposta.local) || (e && e.local) || {};
      throw falha(e && e.message, l);
    }
  }

  // One listing request on either side.
  const listar = (lado, caminho) => (lado === 'local'
    ? pedirLocal('listar', { caminho })
    : pedirMaquina({ op: 'listar', caminho }));

  // --- formatting ----------------------------------------------------------------------
  function tamanho(n) {
    if (n < 1024) return n + ' B';
    const u = ['KB', 'MB', 'GB', 'TB'];
    let v = n / 1024, i = 0;
    while (v >= 1024 && i < u.length - 1) { v /= 1024; i++; }
    return (v < 10 ? v.toFixed(1).replace('.', ',') : String(Math.round(v))) + ' ' + u[i];
  }
  function data(t) {
    const d = new Date(t);
    if (isNaN(d) || d.getFullYear() < 1981) return '';
    const p = (x) => String(x).padStart(2, '0');
    return `${p(d.getDate())}/${p(d.getMonth() + 1)}/${d.getFullYear()} ${p(d.getHours())}:${p(d.getMinutes())}`;
  }
  const sep = (c) => (c.includes('\\') || /^[A-Za-z]:/.test(c) ? '\\' : '/');
  const juntar = (pasta, nome) => (pasta.endsWith(sep(pasta)) ? pasta + nome : pasta + sep(pasta) + nome);
  function pai(c) {
    if (c === '/' || /^[A-Za-z]:\\?$/.test(c)) return '';
    const s = sep(c);
    const i = c.lastIndexOf(s);
    if (i <= 0) return s === '/' ? '/' : '';
    const p = c.slice(0, i);
    return /^[A-Za-z]:$/.test(p) ? p + '\\' : p;
  }

  // --- yes/no box ----------------------------------------------------------------------
  function perguntar(texto) {
    return new Promise((res) => {
      const caixa = $('arqPergunta');
      $('arqPerguntaTexto').textContent = texto;
      caixa.hidden = false;
      const fim = (v) => { caixa.hidden = true; $('arqSim').onclick = $('arqNao').onclick = null; res(v); };
      $('arqSim').onclick = () => fim(true);
      $('arqNao').onclick = () => fim(false);
      $('arqNao').focus();
    });
  }
  async function comConfirmacao(nome, fazer) {
    const flags = { sistema: false, sobrescrever: false };
    for (;;) {
      try {
        return await fazer(flags);
      } catch (e) {
        if (e.sistema && !flags.sistema &&
            await perguntar(`"${nome}" fica numa pasta do sistema. Continuar mesmo assim?`)) { flags.sistema = true; continue; }
        if (e.existe && !flags.sobrescrever && await perguntar(`Já existe "${nome}" no destino. Substituir?`)) {
          flags.sobrescrever = true; continue;
        }
        throw e;
      }
    }
  }

  // --- sides ---------------------------------------------------------------------------
  const lados = {};
  function novoLado(lado) {
    const raiz = $(lado === 'local' ? 'arqLocal' : 'arqRemoto');
    const q = (c) => raiz.querySelector('.' + c);
    const L = {
      lado, raiz, pasta: '', casa: '', itens: [], truncado: false, historico: [], sel: new Set(), ancora: -1,
      lista: q('arq-lista'), caminho: q('arq-caminho'), busca: q('arq-busca'), rodape: q('arq-rodape'),
    };
    q('arq-casa').onclick = () => L.casa && abrirPasta(L, L.casa);
    q('arq-voltar').onclick = () => L.historico.length && abrirPasta(L, L.historico.pop(), 'voltar');
    q('arq-acima').onclick = () => L.pasta && abrirPasta(L, pai(L.pasta));
    q('arq-atualizar').onclick = () => abrirPasta(L, L.pasta, 'atualizar');
    q('arq-nova').onclick = () => novaPasta(L);
    q('arq-apagar').onclick = () => apagar(L);
    q('arq-transferir').onclick = () => transferirSelecao(L);
    L.caminho.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') abrirPasta(L, L.caminho.value.trim()); });
    L.busca.addEventListener('input', () => desenhar(L));
    L.lista.addEventListener('keydown', (ev) => teclaNaLista(L, ev));
    L.lista.addEventListener('dragover', (ev) => {
      if (ev.dataTransfer.types.includes('text/x-zav-arq')) { ev.preventDefault(); ev.dataTransfer.dropEffect = 'copy'; }
    });
    L.lista.addEventListener('drop', (ev) => {
      const de = ev.dataTransfer.getData('text/x-zav-arq');
      if (!de || de === lado) return;
      ev.preventDefault();
      transferirSelecao(lados[de]);
    });
    return L;
  }

  async function abrirPasta(L, caminho, como) {
    L.rodape.textContent = 'Carregando…';
    let lento = null;
    if (L.lado === 'remoto') {
      lento = setTimeout(() => {
        if (L.rodape.textContent === 'Carregando…') {
          L.rodape.textContent = 'A máquina ainda não respondeu. Num Mac, ela pode estar pedindo permissão na tela dela: clique em Permitir lá.';
        }
      }, 3000);
    }
    try {
      const r = await listar(L.lado, caminho);
      if (!caminho && r.casa) L.casa = r.casa;
      if (como !== 'voltar' && como !== 'atualizar' && (L.pasta || caminho) && L.pasta !== (r.caminho || '')) L.historico.push(L.pasta);
      L.pasta = caminho ? (r.caminho || caminho) : '';
      L.itens = Array.isArray(r.itens) ? r.itens : [];
      L.truncado = !!r.truncado;
      L.sel.clear();
      L.ancora = -1;
      L.caminho.value = L.pasta || (L.lado === 'local' ? 'Este computador' : 'Máquina remota');
      desenhar(L);
    } catch (e) {
      L.rodape.textContent = e.message;
    } finally {
      clearTimeout(lento);
    }
  }

  const visiveis = (L) => {
    const f = L.busca.value.trim().toLowerCase();
    return L.itens.filter((i) => !f || i.nome.toLowerCase().includes(f));
  };

  function desenhar(L) {
    const vis = visiveis(L);
    L.lista.replaceChildren();
    if (L.pasta) {
      const li = el('li', 'arq-item pasta');
      li.append(el('span', 'arq-nome', '..'), el('span', 'arq-data'), el('span', 'arq-tam'));
      li.ondblclick = () => abrirPasta(L, pai(L.pasta));
      L.lista.append(li);
    }
    vis.forEach((it, k) => {
      const li = el('li', 'arq-item' + (it.pasta ? ' pasta' : '') + (L.sel.has(it.nome) ? ' sel' : ''));
      li.setAttribute('role', 'option');
      li.setAttribute('aria-selected', L.sel.has(it.nome) ? 'true' : 'false');
      li.draggable = true;
      li.append(el('span', 'arq-nome', it.nome), el('span', 'arq-data', data(it.modificado)),
        el('span', 'arq-tam', it.pasta ? '' : tamanho(it.tamanho || 0)));
      li.onclick = (ev) => selecionar(L, vis, k, ev);
      li.ondblclick = () => { if (it.pasta) abrirPasta(L, L.pasta ? juntar(L.pasta, it.nome) : it.nome); };
      li.ondragstart = (ev) => {
        if (!L.sel.has(it.nome)) { L.sel = new Set([it.nome]); desenhar(L); }
        ev.dataTransfer.setData('text/x-zav-arq', L.lado);
        ev.dataTransfer.effectAllowed = 'copy';
      };
      L.lista.append(li);
    });
    L.rodape.textContent = vis.length + (vis.length === 1 ? ' item' : ' itens') +
      (L.truncado ? ' (a pasta tem mais; mostrando os primeiros)' : '');
  }

  function selecionar(L, vis, k, ev) {
    const nome = vis[k].nome;
    if (ev.shiftKey && L.ancora >= 0) {
      const [a, b] = [Math.min(L.ancora, k), Math.max(L.ancora, k)];
      L.sel = new Set(vis.slice(a, b + 1).map((i) => i.nome));
    } else if (ev.ctrlKey || ev.metaKey) {
      if (L.sel.has(nome)) L.sel.delete(nome); else L.sel.add(nome);
      L.ancora = k;
    } else {
      L.sel = new Set([nome]);
      L.ancora = k;
    }
    desenhar(L);
  }

  function teclaNaLista(L, ev) {
    if (ev.key === 'Delete') { ev.preventDefault(); apagar(L); }
    else if (ev.key === 'Backspace') { ev.preventDefault(); if (L.pasta) abrirPasta(L, pai(L.pasta)); }
    else if (ev.key === 'Enter' && L.sel.size === 1) {
      const it = L.itens.find((i) => L.sel.has(i.nome));
      if (it && it.pasta) abrirPasta(L, L.pasta ? juntar(L.pasta, it.nome) : it.nome);
    }
  }

  const criarPasta = (lado, caminho, f) => (lado === 'local'
    ? pedirLocal('criar_pasta', { caminho, sistema: f.sistema })
    : pedirMaquina({ op: 'criar_pasta', caminho, sistema: f.sistema }));
  const apagarUm = (lado, caminho, f) => (lado === 'local'
    ? pedirLocal('apagar', { caminho, sistema: f.sistema })
    : pedirMaquina({ op: 'apagar', caminho, sistema: f.sistema }));

  async function novaPasta(L) {
    if (!L.pasta) return;
    const tem = (n) => L.itens.some((i) => i.nome.toLowerCase() === n.toLowerCase());
    let nome = 'Nova pasta';
    for (let k = 2; tem(nome); k++) nome = `Nova pasta (${k})`;
    try {
      await comConfirmacao(nome, (f) => criarPasta(L.lado, juntar(L.pasta, nome), f));
      await abrirPasta(L, L.pasta, 'atualizar');
    } catch (e) {
      L.rodape.textContent = e.message;
    }
  }

  async function apagar(L) {
    if (!L.pasta || !L.sel.size) return;
    const nomes = [...L.sel];
    const qual = nomes.length === 1 ? `"${nomes[0]}"` : nomes.length + ' itens';
    const onde = L.lado === 'local' ? 'deste computador' : 'da máquina';
    if (!await perguntar(`Apagar ${qual} ${onde}? Não vai para a lixeira.`)) return;
    for (const n of nomes) {
      try {
        await comConfirmacao(n, (f) => apagarUm(L.lado, juntar(L.pasta, n), f));
      } catch (e) {
        await abrirPasta(L, L.pasta, 'atualizar');
        L.rodape.textContent = e.message;
        return;
      }
    }
    await abrirPasta(L, L.pasta, 'atualizar');
  }

  // --- queue ---------------------------------------------------------------------------
  const fila = [];
  let rodando = null;

  function transferirSelecao(origem) {
    const destino = lados[origem.lado === 'local' ? 'remoto' : 'local'];
    if (!origem.sel.size) { origem.rodape.textContent = 'Selecione o que quer transferir.'; return; }
    if (!origem.pasta || !destino.pasta) { origem.rodape.textContent = 'Abra uma pasta do outro lado para receber.'; return; }
    for (const it of origem.itens.filter((i) => origem.sel.has(i.nome))) {
      fila.push(novaTarefa(origem.lado === 'local' ? 'sobe' : 'desce', juntar(origem.pasta, it.nome),
        juntar(destino.pasta, it.nome), it));
    }
    proxima();
  }

  // `pai`: the folder task this one belongs to; its row goes after `depois`.
  function novaTarefa(sentido, de, para, it, pai, depois) {
    const t = { sentido, de, para, nome: it.nome, pasta: !!it.pasta, tamanho: it.tamanho || 0, feito: 0,
      numero: 0, estado: 'na fila', cancelada: false, falhar: null, linha: el('li', 'arq-tarefa'),
      pai: pai || null, filhos: [], faltam: 0, falhas: 0, acabou: false };
    const barra = el('progress');
    barra.max = 1;
    barra.value = 0;
    const bt = el('button', 'arq-cancelar', '✕');
    bt.type = 'button';
    bt.onclick = () => cancelar(t);
    const nome = el('span', 'arq-nome', it.nome);
    nome.title = de;
    t.linha.append(el('span', 'arq-seta', sentido === 'sobe' ? '→' : '←'), nome, barra, el('span', 'arq-estado', 'na fila'), bt);
    t.barra = barra;
    // Items of a folder sit indented below it, in the order they will go.
    for (let p = t.pai; p; p = p.pai) t.linha.style.paddingLeft = (parseInt(t.linha.style.paddingLeft || '8', 10) + 14) + 'px';
    if (depois) depois.after(t.linha); else $('arqFila').append(t.linha);
    mostrar(t);
    return t;
  }

  // A task ends once: its folder learns of it, and ends too when it was the last.
  function acabar(t, estado) {
    if (t.acabou) return;
    t.acabou = true;
    if (estado) mostrar(t, estado);
    const p = t.pai;
    if (!p || p.acabou || p.cancelada) return;
    p.faltam--;
    if (t.estado !== 'pronto') p.falhas++;
    if (p.faltam > 0) { mostrar(p); return; }
    acabar(p, p.falhas ? `erro: ${p.falhas} ${p.falhas === 1 ? 'item não foi copiado' : 'itens não foram copiados'}` : 'pronto');
  }

  function mostrar(t, estado) {
    if (estado) t.estado = estado;
    let texto = t.estado;
    if (t.estado === 'transferindo' && t.pasta) {
      const n = t.filhos.length;
      if (n) {
        texto = `${n - t.faltam} de ${n} ${n === 1 ? 'item' : 'itens'}`;
        t.barra.value = (n - t.faltam) / n;
      }
    } else if (t.estado === 'transferindo') {
      const pct = t.tamanho ? Math.floor((t.feito * 100) / t.tamanho) : 100;
      texto = `${pct}% · ${tamanho(t.feito)} de ${tamanho(t.tamanho)}`;
      t.barra.value = t.tamanho ? t.feito / t.tamanho : 1;
    }
    if (t.estado === 'pronto') t.barra.value = 1;
    t.linha.querySelector('.arq-estado').textContent = texto;
    t.linha.className = 'arq-tarefa ' + (t.estado.startsWith('erro') ? 'falhou' : t.estado.replace(' ', '-'));
    // The same button cancels a task, or takes a finished one off the list.
    const bt = t.linha.querySelector('.arq-cancelar');
    const ativa = t.estado === 'na fila' || t.estado === 'transferindo';
    bt.title = ativa ? 'Cancelar' : 'Tirar da lista';
    bt.setAttribute('aria-label', bt.title + ' ' + t.nome);
  }

  // Progress is drawn a few times a second: each drawing repaints the window.
  function progresso(t) {
    const agora = performance.now();
    if (agora - (t.desenhado || 0) < 250) return;
    t.desenhado = agora;
    mostrar(t);
  }

  async function proxima() {
    if (rodando) return;
    while (fila.length) {
      const t = fila.shift();
      if (t.cancelada) continue;
      rodando = t;
      mostrar(t, 'transferindo');
      try {
        if (t.pasta) await copiarPasta(t);
        else if (t.sentido === 'sobe') await subir(t);
        else await descer(t);
        if (!t.cancelada && !t.faltam) acabar(t, 'pronto');
      } catch (e) {
        if (!t.cancelada) acabar(t, 'erro: ' + e.message);
      }
      rodando = null;
    }
    const destino = lados.local && lados.remoto;
    if (destino) {
      for (const L of [lados.local, lados.remoto]) if (L.pasta) abrirPasta(L, L.pasta, 'atualizar');
    }
  }

  async function copiarPasta(t) {
    const ladoDestino = t.sentido === 'sobe' ? 'remoto' : 'local';
    try {
      await comConfirmacao(t.nome, (f) => criarPasta(ladoDestino, t.para, f));
    } catch (e) {
      // A folder already there is copied into; anything else stops here.
      const r = await listar(ladoDestino, t.para).catch(() => null);
      if (!r) throw e;
    }
    const r = await listar(t.sentido === 'sobe' ? 'local' : 'remoto', t.de);
    if (t.cancelada) return;
    let depois = t.linha;
    for (const i of (r.itens || []).filter((x) => !x.link)) {
      const f = novaTarefa(t.sentido, juntar(t.de, i.nome), juntar(t.para, i.nome), i, t, depois);
      t.filhos.push(f);
      depois = f.linha;
    }
    t.faltam = t.filhos.length;
    fila.unshift(...t.filhos);
    mostrar(t);
  }

  // Waits for the machine's "fim" for a transfer number, failing on "erro".
  function esperarFim(t) {
    return new Promise((res, rej) => {
      t.falhar = rej;
      transferencias.set(t.numero, (m) => {
        if (m.op === 'fim') res();
        else if (m.op === 'erro') rej(falha(m.erro, m));
      });
    }).finally(() => transferencias.delete(t.numero));
  }

  async function subir(t) {
    const a = motor();
    const r = await comConfirmacao(t.nome, (f) => {
      t.numero = novoNumero();
      return pedirMaquina({ op: 'enviar', caminho: t.para, tamanho: t.tamanho, sistema: f.sistema,
        sobrescrever: f.sobrescrever }, t.numero);
    });
    if (r.op === 'fim') return;
    const fim = esperarFim(t);
    fim.catch(() => {});
    // The next piece is read from this computer while this one goes out.
    const ler = (pos) => (pos < t.tamanho ? pedirLocal('ler', { caminho: t.de, numero: pos, tamanho: PECA }) : null);
    let lendo = ler(0);
    while (t.feito < t.tamanho && !t.cancelada) {
      const bytes = deB64((await lendo).dados || '');
      if (!bytes.length) throw falha('o arquivo diminuiu enquanto era enviado');
      lendo = ler(t.feito + bytes.length);
      if (lendo) lendo.catch(() => {});
      // A frame (4-byte number + data) stays within the machine's 64 KiB messages.
      for (let i = 0; i < bytes.length && !t.cancelada; i += QUADRO) {
        const parte = bytes.subarray(i, i + QUADRO);
        await a.mandarQuadro(t.numero, parte);
        t.feito += parte.length;
      }
      progresso(t);
    }
    await fim;
  }

  function deB64(texto) {
    const s = atob(texto);
    const u = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
    return u;
  }

  function b64(u8) {
    let s = '';
    for (let i = 0; i < u8.length; i += 8192) s += String.fromCharCode.apply(null, u8.subarray(i, i + 8192));
    return btoa(s);
  }

  async function descer(t) {
    await comConfirmacao(t.nome, (f) => {
      t.numero = novoNumero();
      return pedirLocal('abrir', { caminho: t.para, tamanho: t.tamanho, transf: t.numero,
        sistema: f.sistema, sobrescrever: f.sobrescrever });
    });
    t.recebendo = true;
    try {
      await new Promise((res, rej) => {
        t.falhar = rej;
        // Frames that arrive while one write is on its way go together in the
        // next, up to a piece.
        const chegados = [];
        let escrevendo = false, acabou = false, confirmar = false;
        const escrever = async () => {
          if (escrevendo) return;
          escrevendo = true;
          try {
            while (chegados.length && !t.cancelada) {
              let n = 0, k = 0;
              while (k < chegados.length && (k === 0 || n + chegados[k].length <= PECA)) n += chegados[k++].length;
              const junto = new Uint8Array(n);
              let o = 0;
              for (const q of chegados.splice(0, k)) { junto.set(q, o); o += q.length; }
              await pedirLocal('pedaco', { transf: t.numero, mensagem: b64(junto) });
              t.feito += n;
              const a = motor();
              if (confirmar && !t.cancelada && a && a.pronto()) a.mandar({ op: 'recebido', id: t.numero, bytes: t.feito });
              progresso(t);
            }
          } catch (e) {
            rej(e);
            return;
          } finally {
            escrevendo = false;
          }
          if (acabou) res();
        };
        transferencias.set(t.numero, (m) => {
          if (m.dados) {
            chegados.push(m.dados.slice());
            escrever();
          } else if (m.op === 'inicio') {
            if (m.tamanho !== t.tamanho) rej(falha('o arquivo mudou de tamanho na máquina; tente de novo'));
            // A machine that keeps to the window waits for the bytes written.
            confirmar = m.janela > 0;
          } else if (m.op === 'fim') {
            acabou = true;
            if (!escrevendo) escrever();
          } else if (m.op === 'erro') {
            rej(falha(m.erro, m));
          }
        });
        const a = motor();
        let ok = false;
        try { ok = a && a.mandar({ op: 'baixar', id: t.numero, caminho: t.de, janela: JANELA }); } catch (_) { ok = false; }
        if (!ok) rej(falha('sem conexão com a máquina'));
      });
      await pedirLocal('fechar', { transf: t.numero });
      t.recebendo = false;
    } catch (e) {
      const a = motor();
      if (a && a.pronto()) a.mandar({ op: 'cancelar', id: t.numero });
      throw e;
    } finally {
      transferencias.delete(t.numero);
      if (t.recebendo) { t.recebendo = false; pedirLocal('descartar', { transf: t.numero }).catch(() => {}); }
    }
  }

  function cancelar(t) {
    if (t.acabou) {
      // Off the list, with the rows of its items.
      const tirar = (x) => { x.linha.remove(); x.filhos.forEach(tirar); };
      tirar(t);
      return;
    }
    t.cancelada = true;
    for (const f of t.filhos) if (!f.acabou) cancelar(f);
    const i = fila.indexOf(t);
    if (i >= 0) fila.splice(i, 1);
    if (t.numero) {
      const a = motor();
      if (a && a.pronto()) a.mandar({ op: 'cancelar', id: t.numero });
      if (t.recebendo) { t.recebendo = false; pedirLocal('descartar', { transf: t.numero }).catch(() => {}); }
      if (t.falhar) t.falhar(falha('cancelado'));
    }
    acabar(t, 'cancelado');
  }

  // --- window --------------------------------------------------------------------------
  let ligado = false, abertaUmaVez = false, abrirSozinha = false;
  const janela = () => $('arquivosSessao');

  function ligar() {
    if (ligado || !motor()) return;
    ligado = true;
    motor().aoMensagem(aoMensagem);
  }

  async function abrir() {
    if (!prontoCanal() || !janela()) return false;
    ligar();
    janela().hidden = false;
    if (!abertaUmaVez) {
      abertaUmaVez = true;
      lados.local = novoLado('local');
      lados.remoto = novoLado('remoto');
      await Promise.all(['local', 'remoto'].map(async (k) => {
        await abrirPasta(lados[k], '');
        if (lados[k].casa) await abrirPasta(lados[k], lados[k].casa);
      }));
    }
    return true;
  }
  function fechar() { if (janela()) janela().hidden = true; }
  function alternar() { return janela() && !janela().hidden ? (fechar(), false) : abrir(); }

  function conferir() {
    const bt = $('btArquivos');
    const pronto = prontoCanal();
    if (bt) {
      bt.disabled = !pronto;
      bt.title = pronto ? 'Transferir arquivos'
        : 'Transferir arquivos: só em sessão de controlar, depois que a máquina liberar';
    }
    if (pronto) {
      ligar();
      if (abrirSozinha) { abrirSozinha = false; abrir(); }
    } else if (!rodando && janela() && !janela().hidden) {
      fechar();
    }
  }

  window.zavArquivosSessao = { abrir, fechar, alternar, pronto: prontoCanal, tamanho };
  // The script loads at the end of the body: the window's elements exist.
  abrirSozinha = !!(window.__zav && window.__zav.abrir_arquivos === 'sim');
  if ($('arqFechar')) $('arqFechar').onclick = fechar;
  if ($('btArquivos')) $('btArquivos').addEventListener('click', () => alternar());
  setInterval(conferir, 1000);
})();
