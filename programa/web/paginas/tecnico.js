// The technician in the main window (maker's edition): the login box, the
// state from the panel ("pendente" while this computer awaits approval), the
// machines of the catalogue, and connecting through the panel until the
// session window opens. The shell holds the token and signs every request;
// this page only asks through the "programa" bridge request.
(function () {
  'use strict';

  const ESPERA_MS = 60000;
  const BILHETE_CADA_MS = 1500;
  const APROVACAO_CADA_MS = 4000;
  const ESTADO_CADA_MS = 10000;

  function novo(g) {
    const { casca, $, avisar } = g;
    const texto = (v) => (typeof v === 'string' ? v : '');
    let estado = { entrou: false };
    let maquinas = null;
    let depois = null;         // what the user tried before logging in
    let tentativa = 0;         // a newer connection abandons an older one
    let vigia = 0;

    const pedir = (acao, extra) => casca.pedir('programa', Object.assign({ acao }, extra || {}), 60000);
    const ativo = () => estado.entrou === true && estado.estado !== 'pendente';

    function aplicar(r) {
      estado = r && r.entrou ? { entrou: true, usuario: texto(r.usuario), estado: texto(r.estado),
        nome: texto(r.nome), impressao: texto(r.impressao), nome_pc: texto(r.nome_pc) || estado.nome_pc }
        : { entrou: false };
      clearTimeout(vigia);
      const botao = $('entrar');
      const rodape = $('rodape-tecnico');
      rodape.textContent = '';
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'discreto';
      if (!estado.entrou) {
        botao.textContent = 'Entrar como técnico';
        b.textContent = 'Entre como técnico para ver suas máquinas';
        maquinas = null;
      } else if (!ativo()) {
        botao.textContent = 'Sair (' + (estado.nome || estado.usuario) + ')';
        b.textContent = 'Aguardando a aprovação deste computador';
        maquinas = null;
        vigia = setTimeout(() => pedir('estado').then(aplicar, () => {}), ESTADO_CADA_MS);
      } else {
        botao.textContent = 'Sair (' + (estado.nome || estado.usuario) + ')';
        b.textContent = 'Técnico: ' + (estado.nome || estado.usuario);
        carregarMaquinas();
      }
      b.addEventListener('click', () => { if (!ativo()) abrirLogin(null); });
      rodape.appendChild(b);
      desenharCaixa();
      g.aoMudar();
    }

    function carregarMaquinas() {
      pedir('maquinas').then((r) => {
        if (r.status === 403) { pedir('estado').then(aplicar, () => {}); return; }
        if (r.status === 401) { aplicar({}); return; }
        const c = g.corpoDe(r);
        if (r.status !== 200 || !Array.isArray(c.maquinas)) {
          avisar('Não consegui buscar as suas máquinas: ' + (texto(r.erro) || texto(c.erro) || 'O painel respondeu ' + r.status + '.'));
          return;
        }
        maquinas = c.maquinas.filter((x) => x && typeof x === 'object');
        g.aoMudar();
      }, (e) => avisar('Não consegui buscar as suas máquinas: ' + e.message));
    }

    // ---- the login box ------------------------------------------------------------
    function desenharCaixa() {
      const pendente = estado.entrou && !ativo();
      $('login-campos').hidden = pendente;
      $('login-pendente').hidden = !pendente;
      $('login-entrar').hidden = pendente;
      $('login-titulo').textContent = pendente ? 'Aguardando a aprovação' : 'Entrar como técnico';
      $('login-pc').textContent = estado.nome_pc || '';
      $('login-imp').textContent = estado.impressao || '';
      if (ativo() && !$('login').hidden) {
        $('login').hidden = true;
        const f = depois;
        depois = null;
        if (f) f();
      }
    }
    function erro(t) {
      $('login-erro').textContent = t;
      $('login-erro').hidden = !t;
    }
    function abrirLogin(acao) {
      depois = acao;
      erro('');
      $('login').hidden = false;
      desenharCaixa();
      if (!estado.entrou) $('login-usuario').focus();
    }
    $('login-codigo').addEventListener('input', () => {
      const el = $('login-codigo');
      el.value = el.value.replace(/\D/g, '').slice(0, 6);
    });
    $('login-fechar').addEventListener('click', () => { $('login').hidden = true; depois = null; });
    $('login').addEventListener('keydown', (e) => { if (e.key === 'Escape') { $('login').hidden = true; depois = null; } });
    $('login-form').addEventListener('submit', (e) => {
      e.preventDefault();
      erro('');
      $('login-entrar').disabled = true;
      pedir('entrar', { usuario: $('login-usuario').value, senha: $('login-senha').value,
        codigo: $('login-codigo').value }).then((r) => {
        $('login-entrar').disabled = false;
        if (!r.entrou) { erro(texto(r.erro) || 'Não consegui entrar.'); return; }
        $('login-senha').value = '';
        $('login-codigo').value = '';
        aplicar(r);
      }, (x) => { $('login-entrar').disabled = false; erro(x.message); });
    });
    $('entrar').addEventListener('click', () => {
      if (!estado.entrou) { abrirLogin(null); return; }
      pedir('sair').then(() => {}, () => {}).then(() => {
        aplicar({});
        avisar('Você saiu. O ID deste computador continua valendo para você receber ajuda.', 8000);
      });
    });

    // ---- connecting ---------------------------------------------------------------
    // `alvo`: { maquina } or { id_discar }; `info` shows progress.
    function conectar(alvo, opcoes, info) {
      if (!ativo()) { abrirLogin(() => conectar(alvo, opcoes, info)); return; }
      const minha = ++tentativa;
      const dados = Object.assign({}, alvo, { modo: opcoes.modo || 'autonomo', mexer: opcoes.mexer,
        motivo: opcoes.motivo || '' });
      if (opcoes.codigo) dados.codigo = opcoes.codigo;
      if (opcoes.pedido) dados.pedido = opcoes.pedido;
      info.textContent = 'Pedindo a sessão ao painel…';
      pedir('conectar', { dados }).then((r) => {
        if (minha !== tentativa) return;
        const c = g.corpoDe(r);
        if (r.status === 200 && c.maquina) {
          if (!c.na_hora) g.lembrar({ nome: texto(c.maquina), cliente: '', id_discar: texto(alvo.id_discar) });
          if (c.aviso_aceite) avisar(texto(c.aviso_aceite).slice(0, 300));
          info.textContent = 'Esperando a máquina aceitar…';
          const limite = Date.now() + ((Number(c.espere_ate) || 60) * 1000) + 30000;
          esperarBilhete(minha, texto(c.maquina), opcoes, info, limite, dados.modo);
        } else if (r.status === 202 && c.aguardando) {
          info.textContent = 'Pedido enviado para aprovação. Esta tela conecta sozinha assim que aprovarem.';
          setTimeout(() => { if (minha === tentativa) conectar(alvo, Object.assign({}, opcoes, { pedido: c.pedido }), info); }, APROVACAO_CADA_MS);
        } else if (r.status === 401) {
          aplicar({});
          info.textContent = texto(r.erro);
        } else if (r.status === 403) {
          pedir('estado').then(aplicar, () => {});
          info.textContent = texto(c.erro) || 'Este computador ainda não foi aprovado.';
        } else {
          info.textContent = texto(c.erro) || texto(r.erro) || 'Não consegui conectar.';
        }
      }, (e) => { if (minha === tentativa) info.textContent = e.message; });
    }
    function esperarBilhete(minha, maquina, opcoes, info, limite, modo) {
      pedir('bilhete', { dados: { maquina, arquivos: opcoes.arquivos === true } }).then((r) => {
        if (minha !== tentativa) return;
        if (r.aberta) {
          info.textContent = 'Sessão de ' + maquina + ' aberta numa janela do Telvo.';
          setTimeout(() => { if (minha === tentativa) info.textContent = ''; }, 4000);
          return;
        }
        if (r.status === 204 && Date.now() < limite) {
          setTimeout(() => esperarBilhete(minha, maquina, opcoes, info, limite, modo), BILHETE_CADA_MS);
          return;
        }
        if (r.status === 204) {
          info.textContent = modo === 'convite' ? 'A pessoa não aceitou a tempo. Tente de novo.'
            : 'A máquina não respondeu a tempo. Tente de novo.';
          return;
        }
        info.textContent = texto(r.erro) || 'Não consegui conectar.';
      }, (e) => { if (minha === tentativa) info.textContent = e.message; });
    }
    function abandonar() { tentativa++; }

    return {
      iniciar() { pedir('estado').then(aplicar, (e) => avisar(e.message)); },
      ativo,
      estado: () => estado,
      maquinas: () => maquinas,
      exigir(acao) { if (ativo()) acao(); else abrirLogin(acao); },
      conectar,
      abandonar,
    };
  }

  window.zavTecnico = { novo };
})();
