// The page's relay of the password exchange: the exchange itself runs in the
// shell ("cpace_saida", "cpace_entrada"); this script only carries its
// messages between the shell and the control channel, one request at a time.
(function () {
  'use strict';

  const VALOR = /^[A-Za-z0-9_-]{1,512}={0,2}$/;

  // {tipo, msg|tag[, senha]} when `m` is a password-exchange message; else null.
  function limpar(m) {
    if (m === null || typeof m !== 'object') return null;
    if (m.tipo === 'cpace_msg' && typeof m.msg === 'string' && VALOR.test(m.msg)) {
      const c = { tipo: 'cpace_msg', msg: m.msg };
      if (typeof m.senha === 'string') c.senha = m.senha;
      return c;
    }
    if (m.tipo === 'cpace_tag' && typeof m.tag === 'string' && VALOR.test(m.tag)) return { tipo: 'cpace_tag', tag: m.tag };
    return null;
  }

  //   pedir(tipo, dados) -> promise of the shell's answer
  //   mandar(obj): writes one message on the control channel (throws when it cannot)
  //   insumos: {imp_local, imp_remota, sessao, r_t, r_a}, sent with the first request
  function novoRepasse({ pedir, mandar, insumos, prazoMs }) {
    let resolver;
    const fim = new Promise((r) => { resolver = r; });
    let acabado = false, comecado = false, primeiro = true;
    let fila = Promise.resolve();

    const acabar = (ok, motivo) => {
      if (acabado) return;
      acabado = true;
      clearTimeout(prazo);
      resolver({ ok, motivo: String(motivo || '').slice(0, 200) });
    };
    const prazo = setTimeout(() => acabar(false, 'tempo'), prazoMs || 30000);

    const tratar = (resp) => {
      if (acabado) return;
      const saida = Array.isArray(resp.enviar) ? resp.enviar : [];
      const limpas = saida.map(limpar);
      if (limpas.some((m) => m === null)) return acabar(false, 'saida_torta');
      for (const m of limpas) {
        try { mandar(m); } catch (_) { return acabar(false, 'canal'); }
      }
      if (typeof resp.ok === 'boolean') acabar(resp.ok, resp.motivo);
    };

    const perguntar = (tipo, dados) => {
      fila = fila.then(async () => {
        if (acabado) return;
        const corpo = primeiro ? Object.assign({}, insumos, dados) : dados;
        primeiro = false;
        try {
          tratar(await pedir(tipo, corpo));
        } catch (e) {
          acabar(false, e && e.message ? e.message : 'casca');
        }
      });
    };

    return {
      comecar() {
        if (comecado) return;
        comecado = true;
        perguntar('cpace_saida', {});
      },
      receber(m) {
        const c = limpar(m);
        if (!c) return false;
        perguntar('cpace_entrada', { mensagem: JSON.stringify(c) });
        return true;
      },
      abortar(motivo) { acabar(false, motivo || 'canal'); },
      acabou: () => acabado,
      fim,
    };
  }

  window.zavRepasseCPace = Object.freeze({ novoRepasse, limpar });
})();
