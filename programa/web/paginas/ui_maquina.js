// The session bar's requests to the machine: the remote switches (input
// block, privacy curtain), the actions menu, the machine's sound and the
// picture capture, with the machine's answers to them.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const cfg = window.__zav || {};
  const Z = window.zavBarra;
  const { ver, aviso, confirmar, enviar, pareado, liberado, motor } = Z;

  // --- Remote switches and action results ---------------------------------------------
  const CHAVES = {
    bloquear_entrada: {
      botao: 'btBloquearEntrada', indicador: 'sbBloqueio',
      pergunta: 'Bloquear o mouse e o teclado de quem está na máquina? A pessoa só volta a usar quando você desligar ou encerrar a sessão.',
      ligou: 'Entrada bloqueada: quem está na máquina não usa o mouse nem o teclado.',
      desligou: 'Entrada liberada: quem está na máquina volta a usar o mouse e o teclado.',
    },
    privacidade: {
      botao: 'btPrivacidade', indicador: 'sbPrivacidade', pergunta: '',
      ligou: 'Modo privacidade ligado: a tela da máquina fica preta para quem passa.',
      desligou: 'Modo privacidade desligado: a tela da máquina volta a aparecer.',
    },
  };
  const ligado = { bloquear_entrada: false, privacidade: false };
  const NOMES_DE_ACAO = {
    travar: 'Travar', ctrlaltdel: 'Ctrl+Alt+Del', reiniciar: 'Reiniciar', bloquear_entrada: 'Bloquear a entrada',
    privacidade: 'Modo privacidade', desligar: 'Desligar', trocar_usuario: 'Trocar de usuário', desenho: 'Desenhar na tela',
  };
  function marcarChave(nome, sim) {
    const c = CHAVES[nome];
    ligado[nome] = !!sim;
    $(c.botao).setAttribute('aria-pressed', String(!!sim));
    $(c.indicador).hidden = !sim;
  }
  async function clicarChave(nome) {
    const c = CHAVES[nome];
    if (!pareado()) return aviso('Ainda não há conexão com a máquina.');
    const querer = !ligado[nome];
    if (querer && c.pergunta && !(await confirmar(c.pergunta, 'Bloquear'))) return;
    if (!enviar('acao_' + nome, { sim: querer })) return aviso('Sem conexão com a máquina: não deu.');
    marcarChave(nome, querer);
    aviso(querer ? c.ligou : c.desligou, 4000);
  }
  function desligarChaves() {
    for (const nome of Object.keys(CHAVES)) {
      if (ligado[nome]) enviar('acao_' + nome, { sim: false });
      marcarChave(nome, false);
    }
  }
  function prepararChaves() {
    for (const nome of Object.keys(CHAVES)) {
      const b = $(CHAVES[nome].botao);
      b.setAttribute('aria-pressed', 'false');
      if (ver) { b.disabled = true; b.title = 'Só em sessão de controlar'; continue; }
      b.addEventListener('click', () => { clicarChave(nome); });
    }
    document.addEventListener('zav-acao-resultado', (ev) => {
      const d = ev.detail || {};
      if (d.ok !== false) return;
      if (CHAVES[d.acao] && ligado[d.acao]) marcarChave(d.acao, false);
      const nome = NOMES_DE_ACAO[d.acao] || String(d.acao || '');
      aviso(nome + ': ' + (typeof d.erro === 'string' && d.erro ? d.erro.slice(0, 200) : 'a máquina não conseguiu fazer.'), 7000);
    });
  }

  // --- Actions menu -------------------------------------------------------------------
  const ACOES = [
    { id: 'maCtrlAltDel', tipo: 'acao_ctrlaltdel', nome: 'Mandar Ctrl+Alt+Del', ok: 'Ctrl+Alt+Del pedido à máquina.', falhou: 'não deu para mandar Ctrl+Alt+Del.' },
    { id: 'maTravar', tipo: 'acao_travar', nome: 'Bloquear a tela', sessao: true, rotulo: 'Travar', ok: 'Pedido para travar enviado.',
      pergunta: 'Travar a tela da máquina? Quem estiver nela vai precisar digitar a senha para voltar.', falhou: 'não deu para travar.' },
    { id: 'maTrocar', tipo: 'acao_trocar_usuario', nome: 'Trocar de usuário', sessao: true, rotulo: 'Trocar de usuário',
      pergunta: 'Levar a máquina para a tela de escolher o usuário? Nada do que está aberto fecha; quem estava nela volta com a senha.',
      ok: 'Pedido enviado: a máquina vai para a tela de usuário.', falhou: 'não deu para trocar de usuário.' },
    { id: 'maReiniciar', tipo: 'acao_reiniciar', nome: 'Reiniciar a máquina', sessao: true, reiniciar: true, rotulo: 'Reiniciar',
      pergunta: 'Reiniciar a máquina? Ela reinicia em 5 segundos: quem estiver nela vê o aviso, e o que não foi salvo pode se perder. Esta sessão vai cair; conecte de novo quando a máquina voltar.',
      ok: 'Pedido enviado: a máquina reinicia em 5 segundos.', falhou: 'não deu para reiniciar.' },
    { id: 'maDesligar', tipo: 'acao_desligar', nome: 'Desligar a máquina', sessao: true, reiniciar: true, rotulo: 'Desligar',
      pergunta: 'Desligar a máquina? Ela desliga em 5 segundos e só volta com alguém ligando na frente dela. O que não foi salvo pode se perder.',
      ok: 'Pedido enviado: a máquina desliga em 5 segundos.', falhou: 'não deu para desligar.' },
  ];
  function podeReiniciar() {
    const f = motor('pode');
    const p = f ? f() : null;
    return !!(p && p.reiniciar);
  }
  // Unavailable entries stay clickable (aria-disabled) so that they can say why.
  function marcarAcoes() {
    for (const a of ACOES) {
      const b = $(a.id);
      const sem = ver || (a.reiniciar && !podeReiniciar());
      b.setAttribute('aria-disabled', String(sem));
      if (!ver) b.title = sem ? 'Esta sessão foi aberta sem a permissão de reiniciar.' : '';
    }
  }
  function prepararAcoes() {
    $('btAcoes').addEventListener('click', () => { marcarAcoes(); Z.alternar('menuAcoes', 'btAcoes'); });
    for (const a of ACOES) {
      const b = $(a.id);
      if (ver) b.title = a.id === 'maTravar' ? 'Travar só funciona em sessão de mexer.' : a.nome + ' só funciona em sessão de controlar.';
      b.addEventListener('click', async () => {
        Z.abrirPainel('menuAcoes', 'btAcoes', false);
        if (ver) return aviso(b.title);
        if (a.reiniciar && !podeReiniciar()) return aviso('Esta sessão foi aberta sem a permissão de reiniciar.');
        if (a.sessao && !pareado()) return aviso('Ainda não há conexão com a máquina.');
        if (a.pergunta && !(await confirmar(a.pergunta, a.rotulo))) return;
        if (!enviar(a.tipo, {})) return aviso('Sem conexão com a máquina: ' + a.falhou);
        aviso(a.ok);
      });
    }
    marcarAcoes();
  }

  // --- Sound --------------------------------------------------------------------------
  function estadoDoSom() {
    const f = motor('audio');
    return (f && f()) || { pode: false, trilha: false, ligado: false };
  }
  function marcarSom() {
    const b = $('btAudio'), s = estadoDoSom();
    b.disabled = !(s.pode && s.trilha);
    b.setAttribute('aria-pressed', String(!!s.ligado));
    b.title = s.ligado ? 'Parar de ouvir o som da máquina'
      : !s.pode ? 'Som da máquina: esta sessão foi aberta sem a permissão de áudio'
        : !s.trilha ? 'Som da máquina: esta máquina ainda não manda som'
          : 'Ouvir o som da máquina (a pessoa na máquina é avisada)';
  }
  function prepararSom() {
    const b = $('btAudio');
    b.addEventListener('click', () => {
      const s = estadoDoSom();
      if (!liberado()) return aviso('Ainda não há conexão com a máquina.');
      if (!s.pode) return aviso('Som da máquina: esta sessão foi aberta sem a permissão de áudio');
      if (!s.trilha) return aviso('Som da máquina: esta máquina ainda não manda som');
      const f = motor('ligarAudio');
      if (!f || !f(!s.ligado)) aviso('Sem conexão com a máquina: o som não mudou.');
      marcarSom();
    });
    document.addEventListener('zav-audio', (ev) => {
      marcarSom();
      const e = ev.detail && ev.detail.erro;
      if (typeof e === 'string' && e) aviso('Som da máquina: ' + e, 7000);
    });
    marcarSom();
  }

  // --- Capture ------------------------------------------------------------------------
  function nomeDaCaptura(maquina, quando) {
    const m = (typeof maquina === 'string' && maquina ? maquina : 'maquina').replace(/[^A-Za-z0-9._-]+/g, '-').slice(0, 40);
    const d = (n) => String(n).padStart(2, '0');
    const q = quando || new Date();
    return 'captura-' + m + '-' + q.getFullYear() + '-' + d(q.getMonth() + 1) + '-' + d(q.getDate()) + '_' +
      d(q.getHours()) + '-' + d(q.getMinutes()) + '-' + d(q.getSeconds()) + '.png';
  }
  async function capturar() {
    const f = motor('capturar');
    if (!f || !pareado()) return aviso('Ainda não há conexão com a máquina.');
    try {
      const png = await f();
      const url = URL.createObjectURL(png);
      const a = document.createElement('a');
      a.href = url;
      a.download = nomeDaCaptura(cfg.maquina);
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      aviso(window.zavCasca && window.zavCasca.disponivel ? 'Captura salva na pasta Imagens deste computador.' : 'Captura salva na pasta Downloads deste computador.');
    } catch (e) {
      aviso('Não consegui capturar a imagem.');
    }
  }

  function comecar() {
    prepararChaves();
    prepararAcoes();
    prepararSom();
    $('btCaptura').addEventListener('click', capturar);
  }
  Z.desligarChaves = desligarChaves;
  Z.soltarChaves = () => { for (const nome of Object.keys(CHAVES)) marcarChave(nome, false); };
  Z.marcarSom = marcarSom;
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', comecar);
  else comecar();
})();
