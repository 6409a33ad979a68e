// The main window: this computer's ID and state, the consent question, the
// running session (banner, card, chat, notices), connecting to another
// computer, and the settings. The page decides nothing about security: it
// shows what the shell reports and forwards the user's choices. Every text
// from the shell or the network is set as text, never as markup.
(function () {
  'use strict';

  const casca = window.zavCasca;
  const cfg = window.__zavPrincipal || {};
  const edicao = cfg.edicao === 'distribuivel' ? 'distribuivel' : 'zav';
  const $ = (id) => document.getElementById(id);
  const ESPERA_ACEITE_MS = 45000;
  const MAX_CHAT = 2000;
  const LINHAS_CHAT = 200;

  // ---- storage (tolerates a missing storage) ---------------------------
  function lerGuardado(chave, padrao) {
    try {
      const v = window.localStorage.getItem(chave);
      return v === null ? padrao : JSON.parse(v);
    } catch (e) {
      return padrao;
    }
  }
  function guardar(chave, valor) {
    try {
      window.localStorage.setItem(chave, JSON.stringify(valor));
    } catch (e) { /* no storage: nothing kept */ }
  }

  // ---- small helpers ------------------------------------------------------
  function agrupar(digitos) {
    return String(digitos).replace(/\D/g, '').replace(/(\d{3})(?=\d)/g, '$1 ');
  }
  function codigoLegivel(c) {
    return /^\d{6}$/.test(c || '') ? c.slice(0, 3) + ' ' + c.slice(3) : (c || '');
  }
  function texto(v) {
    return typeof v === 'string' ? v : '';
  }
  // The body of an answer: the shell inserts it as a JSON value.
  function corpoDe(r) {
    const c = r && r.corpo;
    if (typeof c === 'string') {
      try { return JSON.parse(c); } catch (e) { return {}; }
    }
    return c && typeof c === 'object' ? c : {};
  }

  document.body.classList.add('ed-' + edicao);
  // The technician's panel (maker's edition only); built once the bridge is known.
  let tecnico = null;
  aplicarTema(lerGuardado('telvo.tema', 'sistema'));

  // ---- notices ---------------------------------------------------------------
  function avisar(t, ms) {
    const el = document.createElement('div');
    el.className = 'aviso';
    el.textContent = t;
    $('avisos').appendChild(el);
    setTimeout(() => el.remove(), ms || 12000);
  }

  // ---- status bar ------------------------------------------------------------
  let meuId = '';
  function situacao(tipo, t) {
    const s = $('situacao');
    s.className = 'situacao ' + tipo;
    $('situacao-texto').textContent = t;
  }
  situacao('espera', 'Conectando ao servidor…');
  const prazoID = setTimeout(() => {
    if (!meuId) situacao('mal', 'Não está pronto. Verifique sua conexão');
  }, 20000);

  function mostrarID(id, persistente) {
    meuId = texto(id);
    $('meu-id').textContent = meuId ? agrupar(meuId) : '— — —';
    $('copiar-id').disabled = !meuId;
    $('id-fixo').hidden = !(edicao === 'distribuivel' && persistente === true && meuId);
    if (meuId) {
      clearTimeout(prazoID);
      situacao('bom', 'Pronto');
    }
  }

  // ---- consent question --------------------------------------------------
  let pedido = null; // {numero, ate, relogio}
  function abrirPedido(ev) {
    fecharPedido();
    const quem = texto(ev.quem) || 'Um técnico';
    $('pedido-texto').textContent = edicao === 'distribuivel'
      ? 'O computador ' + (/^\d{9}$/.test(quem) ? agrupar(quem) : quem) + ' quer acessar este computador.'
      : quem + ', da Zav Sistemas, quer acessar este computador.';
    $('pedido-codigo').textContent = codigoLegivel(texto(ev.codigo));
    pedido = { numero: ev.numero, ate: Date.now() + ESPERA_ACEITE_MS, relogio: 0 };
    const contar = () => {
      if (!pedido) return;
      const resta = Math.max(0, Math.ceil((pedido.ate - Date.now()) / 1000));
      $('pedido-contagem').textContent = String(resta);
      if (resta <= 0) esgotado();
    };
    contar();
    pedido.relogio = setInterval(contar, 250);
    $('pedido').hidden = false;
    $('pedido-recusar').focus();
  }
  function fecharPedido(numero) {
    if (!pedido || (numero !== undefined && numero !== pedido.numero)) return;
    clearInterval(pedido.relogio);
    pedido = null;
    $('pedido').hidden = true;
  }
  // At 0 the box closes and nobody can accept any more. The shell's own
  // clock ends the question as "no answer" at the same moment; only when it
  // has not (its "pedido_fim" never came) does the page refuse.
  const CARENCIA_FIM_MS = 2000;
  let esperaFim = 0;
  let esperaFimNumero = 0;
  function esgotado() {
    const numero = pedido.numero;
    fecharPedido();
    esperaFim = setTimeout(() => {
      esperaFim = 0;
      casca.pedir('nahora', { acao: 'responder', numero, sim: false }).catch(() => {});
    }, CARENCIA_FIM_MS);
    esperaFimNumero = numero;
  }
  function responder(sim) {
    if (!pedido) return;
    const numero = pedido.numero;
    fecharPedido();
    casca.pedir('nahora', { acao: 'responder', numero, sim }).catch((e) => avisar(e.message));
  }
  $('pedido-recusar').addEventListener('click', () => responder(false));
  $('pedido-aceitar').addEventListener('click', () => responder(true));
  document.addEventListener('keydown', (e) => {
    if (!pedido) return;
    if (e.key === 'Enter' || e.key === 'Escape') {
      // Both refuse, also when the focus is on "Aceitar": a stray key press
      // must never let someone in.
      e.preventDefault();
      e.stopPropagation();
      responder(false);
    }
  }, true);

  // ---- session banner and card -------------------------------------------
  let sessao = null; // {inicio, relogio, marcas:{}}
  const MARCAS = {
    gravando: '● Esta sessão está sendo gravada',
    privacidade: 'O técnico ligou o modo privacidade: a tela deste computador fica escura para quem está na frente, enquanto ele trabalha.',
    audio: 'O técnico está ouvindo o som deste computador',
    entrada_bloqueada: 'O técnico bloqueou o mouse e o teclado deste computador durante o atendimento.',
  };

  function tempo(ms) {
    const s = Math.floor(ms / 1000);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, '0');
    return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
  }

  function confirmarFaixa() {
    // The agent keeps the session only once the banner is really on screen.
    const tentar = () => {
      if (!sessao || sessao.confirmada) return;
      if ($('faixa').getBoundingClientRect().height > 0) {
        sessao.confirmada = true;
        casca.pedir('nahora', { acao: 'faixa' }).catch(() => { sessao && (sessao.confirmada = false); });
        return;
      }
      requestAnimationFrame(tentar);
    };
    tentar();
  }

  function mostrarSessao(ev, marcas) {
    fecharPedido();
    esconderSessao(false);
    const quem = texto(ev.quem);
    sessao = { inicio: Date.now(), relogio: 0, marcas: {}, confirmada: false };
    $('faixa-quem').textContent = quem || 'um técnico';
    $('faixa-codigo').textContent = codigoLegivel(texto(ev.codigo));
    $('sessao-quem').textContent = quem || 'Um técnico';
    $('sessao-letra').textContent = (quem || 'T').charAt(0).toUpperCase();
    $('sessao-codigo').textContent = codigoLegivel(texto(ev.codigo));
    $('sessao-pode').textContent = ev.modo === 'ver' ? 'só ver a tela' : 'ver e controlar';
    for (const b of [$('faixa-encerrar'), $('cartao-encerrar')]) {
      b.disabled = false;
      b.textContent = 'Encerrar';
    }
    const tic = () => { $('sessao-tempo').textContent = tempo(Date.now() - sessao.inicio); };
    tic();
    sessao.relogio = setInterval(tic, 1000);
    $('faixa').hidden = false;
    $('cartao-sessao').hidden = false;
    document.body.classList.add('com-faixa');
    for (const k of Object.keys(MARCAS)) marca(k, !!(marcas && marcas[k]));
    confirmarFaixa();
  }

  function esconderSessao(limpar) {
    if (sessao) clearInterval(sessao.relogio);
    sessao = null;
    $('faixa').hidden = true;
    $('cartao-sessao').hidden = true;
    document.body.classList.remove('com-faixa');
    $('marcas-sessao').textContent = '';
    $('faixa-marcas').textContent = '';
    if (limpar !== false) limparChat();
  }

  function marca(tipo, sim) {
    if (!sessao || !MARCAS[tipo]) return;
    sessao.marcas[tipo] = sim;
    const lista = $('marcas-sessao');
    lista.textContent = '';
    for (const k of Object.keys(MARCAS)) {
      if (!sessao.marcas[k]) continue;
      const li = document.createElement('li');
      li.textContent = MARCAS[k];
      li.className = 'marca-' + k;
      lista.appendChild(li);
    }
    $('faixa-marcas').textContent = (sessao.marcas.gravando ? ' • GRAVANDO' : '') +
      (sessao.marcas.privacidade ? ' • PRIVACIDADE' : '');
  }

  function encerrar() {
    for (const b of [$('faixa-encerrar'), $('cartao-encerrar')]) {
      b.disabled = true;
      b.textContent = 'Encerrando…';
    }
    casca.pedir('nahora', { acao: 'encerrar' }).catch((e) => avisar(e.message));
  }
  $('faixa-encerrar').addEventListener('click', encerrar);
  $('cartao-encerrar').addEventListener('click', encerrar);

  // ---- chat ---------------------------------------------------------------------
  let chatNovas = 0;
  function linhaChat(quem, t) {
    const lista = $('chat-lista');
    const li = document.createElement('li');
    li.className = quem;
    li.textContent = t;
    lista.appendChild(li);
    while (lista.children.length > LINHAS_CHAT) lista.firstElementChild.remove();
    lista.scrollTop = lista.scrollHeight;
  }
  function contarNovas() {
    const c = $('chat-novas');
    c.hidden = chatNovas === 0;
    c.textContent = chatNovas > 9 ? '9+' : String(chatNovas);
  }
  function chegouChat(t) {
    if (!sessao || typeof t !== 'string' || t.trim() === '') return;
    linhaChat('dele', t.slice(0, MAX_CHAT));
    if ($('chat').hidden) {
      chatNovas++;
      contarNovas();
    }
  }
  function limparChat() {
    $('chat-lista').textContent = '';
    $('chat-texto').value = '';
    $('chat-erro').hidden = true;
    chatNovas = 0;
    contarNovas();
  }
  $('abrir-chat').addEventListener('click', () => {
    $('chat').hidden = !$('chat').hidden;
    if (!$('chat').hidden) {
      chatNovas = 0;
      contarNovas();
      $('chat-texto').focus();
    }
  });
  $('chat-texto').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey) return;
    e.preventDefault();
    const t = $('chat-texto').value.trim().slice(0, MAX_CHAT);
    if (!t) return;
    const erro = $('chat-erro');
    if (!sessao) {
      erro.textContent = 'Sem sessão com o técnico: a mensagem não foi.';
      erro.hidden = false;
      return;
    }
    casca.pedir('chat', { texto: t }).then(() => {
      erro.hidden = true;
      $('chat-texto').value = '';
      linhaChat('minha', t);
    }, () => {
      erro.textContent = 'A mensagem não foi. Tente de novo.';
      erro.hidden = false;
    });
  });

  // ---- events from the agent ------------------------------------------------
  function aoNaHora(ev) {
    switch (ev.tipo) {
      case 'id': mostrarID(ev.id, ev.persistente); break;
      case 'fora':
        mostrarID('');
        situacao('mal', 'Não está pronto. Verifique sua conexão');
        break;
      case 'pedido': abrirPedido(ev); break;
      case 'pedido_fim':
        fecharPedido(ev.numero);
        if (esperaFim && esperaFimNumero === ev.numero) { clearTimeout(esperaFim); esperaFim = 0; }
        break;
      case 'sessao': mostrarSessao(ev); break;
      case 'fim':
        fecharPedido();
        esconderSessao();
        // The one-time password was replaced with the attempt's end.
        if (edicao === 'distribuivel') pedirConfig('estado');
        break;
      case 'gravando': case 'privacidade': case 'audio': case 'entrada_bloqueada':
        marca(ev.tipo, ev.sim === true);
        break;
      case 'chat': chegouChat(ev.texto); break;
      case 'aviso': if (texto(ev.texto)) avisar(ev.texto); break;
      default: break;
    }
  }

  // ---- connecting to another computer ------------------------------------------
  const alvo = $('alvo');
  alvo.addEventListener('input', () => {
    const d = alvo.value.replace(/\D/g, '').slice(0, 9);
    if (/^[\d\s]*$/.test(alvo.value)) alvo.value = agrupar(d);
  });
  const modoGuardado = lerGuardado('telvo.modo', 'mexer');
  for (const r of document.querySelectorAll('input[name=modo]')) {
    r.checked = r.value === (modoGuardado === 'ver' ? 'ver' : 'mexer');
    r.addEventListener('change', () => guardar('telvo.modo', r.value));
  }
  function recentes() {
    const l = lerGuardado('telvo.maquinas-recentes', []);
    return Array.isArray(l) ? l.filter((x) => x && typeof x === 'object') : [];
  }
  function lembrar(item) {
    const l = recentes().filter((x) => !(x.id_discar && x.id_discar === item.id_discar) && !(x.nome && x.nome === item.nome));
    l.unshift(Object.assign({}, item, { quando: Date.now() }));
    guardar('telvo.maquinas-recentes', l.slice(0, 20));
    desenharLista();
  }
  function conectar(arquivos) {
    const d = alvo.value.replace(/\D/g, '');
    const t = alvo.value.trim();
    const info = $('conexao');
    const mexer = arquivos || !document.querySelector('input[name=modo][value=ver]').checked;
    if (d.length === 9 && /^[\d\s]+$/.test(t)) {
      const rotulo = agrupar(d);
      if (edicao === 'distribuivel') {
        lembrar({ nome: '', cliente: '', id_discar: d });
        info.textContent = 'Chamando ' + rotulo + '…';
        const dados = { id_discar: d, mexer };
        if (arquivos) dados.arquivos = true;
        casca.pedir('discar', { dados }, 60000).then((r) => {
          if (r.aberta) {
            info.textContent = 'Sessão de ' + rotulo + ' aberta numa janela do Telvo.';
            setTimeout(() => { info.textContent = ''; }, 4000);
          } else if (r.estado === 'desligado') {
            info.textContent = 'O ID ' + rotulo + ' não está disponível agora. Confira o número, e peça para abrirem o Telvo nesse computador.';
          } else {
            info.textContent = texto(r.erro) || 'Não consegui conectar.';
          }
        }, (e) => { info.textContent = e.message || 'Não consegui conectar.'; });
        return;
      }
    } else if (!t || edicao === 'distribuivel') {
      info.textContent = 'Digite os 9 números do ID da máquina, ou escolha uma na lista.';
      return;
    }
    // The maker's edition connects through the technician's panel login.
    const opcoes = { mexer, arquivos: arquivos === true, modo: lerGuardado('telvo.acesso', 'aceite') === 'autonomo' ? 'autonomo' : 'convite' };
    const conhecida = (tecnico.maquinas() || []).some((x) => x && x.nome === t);
    if (d.length === 9 && /^[\d\s]+$/.test(t)) tecnico.conectar({ id_discar: d }, opcoes, info);
    else if (conhecida || !tecnico.ativo()) tecnico.conectar({ maquina: t }, opcoes, info);
    else info.textContent = 'Digite os 9 números do ID da máquina, ou escolha uma na lista.';
  }
  $('conectar').addEventListener('click', () => conectar(false));
  $('transferir').addEventListener('click', () => conectar(true));
  alvo.addEventListener('keydown', (e) => { if (e.key === 'Enter') conectar(false); });

  // ---- machine tabs ---------------------------------------------------------------
  let aba = 'recentes';
  function desenharLista() {
    const lista = $('lista-maquinas');
    const vazio = $('lista-vazia');
    lista.textContent = '';
    vazio.textContent = '';
    const busca = $('busca').value.trim().toLowerCase();
    let itens = [];
    if (aba === 'recentes') itens = recentes();
    else if (aba === 'favoritos' && edicao === 'distribuivel') itens = lerGuardado('telvo.favoritas-dados', []);
    else if (aba === 'minhas' && tecnico && tecnico.ativo()) itens = tecnico.maquinas() || [];
    else if (aba === 'favoritos' && tecnico && tecnico.ativo()) {
      const fav = lerGuardado('telvo.favoritas', []);
      itens = (tecnico.maquinas() || []).filter((x) => Array.isArray(fav) && fav.includes(x.nome));
    }
    if (!Array.isArray(itens)) itens = [];
    const digitos = busca.replace(/\D/g, '');
    itens = itens.filter((x) => {
      if (!busca) return true;
      if (digitos.length >= 3 && String(x.id_discar || '').includes(digitos)) return true;
      return String(x.nome || '').toLowerCase().includes(busca) || String(x.cliente || '').toLowerCase().includes(busca);
    });
    for (const x of itens) {
      const li = document.createElement('li');
      li.className = 'maquina';
      li.tabIndex = 0;
      const nome = document.createElement('b');
      nome.textContent = texto(x.nome) || (x.id_discar ? agrupar(x.id_discar) : '');
      const det = document.createElement('span');
      det.className = 'detalhe';
      det.textContent = (x.id_discar ? 'ID ' + agrupar(x.id_discar) : texto(x.cliente)) +
        (x.quando ? ' · ' + new Date(x.quando).toLocaleDateString('pt-BR') : '');
      if (x.online === true || x.online === false) {
        const ponto = document.createElement('span');
        ponto.className = 'ponto-online' + (x.online ? ' ligada' : '');
        ponto.title = x.online ? 'Online' : 'Desligada';
        li.append(ponto);
      }
      li.append(nome, det);
      const escolher = () => { alvo.value = x.id_discar ? agrupar(x.id_discar) : texto(x.nome); };
      li.addEventListener('click', escolher);
      li.addEventListener('dblclick', () => { escolher(); conectar(false); });
      li.addEventListener('keydown', (e) => { if (e.key === 'Enter') { escolher(); conectar(false); } });
      lista.appendChild(li);
    }
    if (!lista.children.length) {
      if ((aba === 'minhas' || (aba === 'favoritos' && edicao !== 'distribuivel')) && !(tecnico && tecnico.ativo())) {
        vazio.textContent = 'Entre como técnico para ver suas máquinas.';
      } else if (aba === 'minhas') {
        vazio.textContent = tecnico.maquinas() ? 'Nenhuma máquina no seu catálogo.' : 'Buscando as suas máquinas…';
      } else if (aba === 'descobertos') {
        vazio.textContent = 'A busca na rede local ainda não existe nesta versão.';
      } else {
        vazio.textContent = 'Nenhuma máquina ainda.';
      }
    }
    document.dispatchEvent(new CustomEvent('zav-aba', { detail: aba }));
  }
  for (const b of document.querySelectorAll('.aba')) {
    b.addEventListener('click', () => {
      aba = b.dataset.aba;
      if (tecnico && !tecnico.ativo() && (aba === 'minhas' || aba === 'favoritos')) tecnico.exigir(() => desenharLista());
      for (const o of document.querySelectorAll('.aba')) o.classList.toggle('ativa', o === b);
      desenharLista();
    });
  }
  $('busca').addEventListener('input', desenharLista);

  // ---- screens ----------------------------------------------------------------------
  for (const b of document.querySelectorAll('.aba-topo')) {
    b.addEventListener('click', () => {
      for (const o of document.querySelectorAll('.aba-topo')) o.classList.toggle('ativa', o === b);
      $('tela-inicio').hidden = b.dataset.tela !== 'inicio';
      $('tela-ajustes').hidden = b.dataset.tela !== 'ajustes';
    });
  }

  // ---- settings -------------------------------------------------------------------
  let estadoConfig = null;
  function aplicarTema(tema) {
    document.body.classList.toggle('tema-claro', tema === 'claro');
    document.body.classList.toggle('tema-escuro', tema === 'escuro');
  }
  function desenharConfig(s) {
    estadoConfig = s;
    for (const el of document.querySelectorAll('[data-chave]')) {
      const v = s[el.dataset.chave];
      if (el.type === 'checkbox') el.checked = v === true;
      else if (typeof v === 'string') el.value = v;
    }
    const sem = !s.pode_iniciar_com_windows;
    document.querySelector('[data-chave=iniciar_com_windows]').disabled = sem && !s.iniciar_com_windows;
    for (const el of document.querySelectorAll('[data-permissao]')) {
      el.checked = s[el.dataset.permissao] !== true;
      el.disabled = el.dataset.permissao !== 'so_ver' && s.so_ver === true;
    }
    const so = document.querySelector('[data-chave=aceite] option[value=senha]');
    if (so) so.disabled = !s.tem_senha_permanente;
    $('senha-perm-situacao').textContent = s.tem_senha_permanente
      ? 'Há uma senha permanente guardada.' : 'Nenhuma senha permanente.';
    $('remover-senha').hidden = !s.tem_senha_permanente;
    $('senha-unica').textContent = texto(s.senha_unica) || '····-····';
    $('versao').textContent = texto(s.versao);
    desenharListaIDs(Array.isArray(s.lista_ids) ? s.lista_ids : []);
    aplicarTema(s.tema);
    guardar('telvo.tema', s.tema);
    const aviso = $('faixa-config');
    aviso.hidden = !texto(s.aviso_config);
    aviso.textContent = texto(s.aviso_config);
  }
  function pedirConfig(acao, extra) {
    const saida = $('ajustes-situacao');
    return casca.pedir('config', Object.assign({ acao }, extra || {})).then((r) => {
      desenharConfig(corpoDe(r));
      if (acao !== 'estado') saida.textContent = 'Salvo.';
      return true;
    }, (e) => {
      saida.textContent = e.message;
      if (acao !== 'estado') avisar(e.message, 6000);
      if (estadoConfig) desenharConfig(estadoConfig);
      return false;
    });
  }
  function gravar(chave, valor) {
    return pedirConfig('gravar', { dados: { [chave]: valor } });
  }
  for (const el of document.querySelectorAll('[data-chave]')) {
    el.addEventListener('change', () => gravar(el.dataset.chave, el.type === 'checkbox' ? el.checked : el.value));
  }
  for (const el of document.querySelectorAll('[data-permissao]')) {
    el.addEventListener('change', () => gravar(el.dataset.permissao, !el.checked));
  }
  $('nova-senha').addEventListener('click', () => pedirConfig('nova_senha_unica'));
  $('form-senha').addEventListener('submit', (e) => {
    e.preventDefault();
    const a = $('senha-1').value;
    const b = $('senha-2').value;
    const saida = $('ajustes-situacao');
    if (a !== b) { saida.textContent = 'As duas senhas não são iguais.'; return; }
    if ([...a].length < 8) { saida.textContent = 'A senha precisa ter pelo menos 8 caracteres.'; return; }
    pedirConfig('senha_permanente', { senha: a }).then((ok) => {
      if (ok) { $('senha-1').value = ''; $('senha-2').value = ''; }
    });
  });
  let removerAte = 0;
  $('remover-senha').addEventListener('click', () => {
    if (Date.now() > removerAte) {
      removerAte = Date.now() + 4000;
      $('ajustes-situacao').textContent = 'Clique de novo em Remover para apagar a senha.';
      return;
    }
    removerAte = 0;
    pedirConfig('senha_permanente', { senha: '' });
  });
  function desenharListaIDs(ids) {
    const ul = $('lista-ids');
    ul.textContent = '';
    for (const id of ids) {
      const li = document.createElement('li');
      const s = document.createElement('span');
      s.className = 'mono';
      s.textContent = agrupar(id);
      const tirar = document.createElement('button');
      tirar.type = 'button';
      tirar.className = 'discreto';
      tirar.textContent = 'Tirar';
      tirar.addEventListener('click', () => gravar('lista_ids', ids.filter((x) => x !== id)));
      li.append(s, tirar);
      ul.appendChild(li);
    }
    $('lista-ids-vazia').hidden = !(estadoConfig && estadoConfig.so_da_lista && ids.length === 0);
  }
  $('por-id').addEventListener('click', () => {
    const id = $('novo-id').value.replace(/\s/g, '');
    const ids = (estadoConfig && Array.isArray(estadoConfig.lista_ids)) ? estadoConfig.lista_ids : [];
    const saida = $('ajustes-situacao');
    if (!/^[1-9]\d{8}$/.test(id)) { saida.textContent = 'O ID tem 9 números e não começa com 0.'; return; }
    if (ids.includes(id)) { saida.textContent = 'Esse ID já está na lista.'; return; }
    if (ids.length >= 200) { saida.textContent = 'A lista aceita até 200 IDs.'; return; }
    gravar('lista_ids', ids.concat([id])).then((ok) => { if (ok) $('novo-id').value = ''; });
  });
  $('verificar').addEventListener('click', () => {
    casca.pedir('atualizacao', { acao: 'verificar' }, 60000).then((r) => {
      $('atualizacao-situacao').textContent = texto(r.texto).slice(0, 160) || texto(r.situacao);
    }, (e) => { $('atualizacao-situacao').textContent = e.message; });
  });
  for (const a of document.querySelectorAll('[data-link]')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      casca.pedir('abrir_link', { acao: a.dataset.link }).catch((x) => avisar(x.message, 6000));
    });
  }
  $('instalar').addEventListener('click', () => {
    casca.pedir('instalar', { dados: { iniciar: false, area: true, atualizacoes: 'auto' } }, 60000)
      .catch((x) => avisar(x.message, 6000));
  });
  $('copiar-id').addEventListener('click', () => {
    if (!meuId || !navigator.clipboard) return;
    navigator.clipboard.writeText(meuId).then(() => avisar('ID copiado.', 3000), () => {});
  });

  // ---- start ----------------------------------------------------------------------
  desenharLista();
  if (!casca || !casca.disponivel) {
    clearTimeout(prazoID);
    situacao('mal', 'Esta janela só funciona dentro do programa Telvo.');
    return;
  }
  if (cfg.instalado === true) avisar('Telvo instalado.', 6000);
  $('faixa-instalar').hidden = cfg.nao_instalado !== true;
  if (edicao === 'distribuivel' && lerGuardado('telvo.comoUsarFechado', '') !== 'sim') $('como-usar').hidden = false;
  $('fechar-como-usar').addEventListener('click', () => {
    guardar('telvo.comoUsarFechado', 'sim');
    $('como-usar').hidden = true;
  });
  if (edicao !== 'distribuivel') {
    tecnico = window.zavTecnico.novo({ casca, $, avisar, corpoDe, lembrar, aoMudar: () => desenharLista() });
    tecnico.iniciar();
  }
  casca.aoEvento((ev) => { if (ev.evento === 'nahora') aoNaHora(ev); });
  casca.pedir('nahora', { acao: 'estado' }).then((r) => {
    const s = corpoDe(r);
    if (s.id) mostrarID(s.id, s.persistente);
    if (s.pedido && !pedido) abrirPedido(s.pedido);
    if (s.sessao && !sessao) {
      mostrarSessao(s.sessao, { gravando: s.gravando, privacidade: s.privacidade, audio: s.audio,
        entrada_bloqueada: s.entrada_bloqueada });
    }
  }, (e) => avisar(e.message));
  pedirConfig('estado');
})();
