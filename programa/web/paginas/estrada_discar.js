// Dial mode of the session page (distributable edition): the shell dials the
// machine by its ID and, once the machine takes the dial, hands over a ticket.
// This asks the shell until a ticket, an answer that is not one, or the time
// is up; checks the ticket's shape; and gives the road its reading.
(function () {
  'use strict';

  const P = window.zavEstradaPuras;
  const TETO_DO_AGUARDE = 30000;
  const BILHETE_DISCAR = /^[A-Za-z0-9_-]{1,16000}\.[A-Za-z0-9_-]{1,512}$/;

  // o: {casca, encerrado(), estado(texto, cor), painel() (the dial panel or
  // nothing), aoBilhete(leitura, bilhete, rele, comSenha)}
  async function esperarBilhete(o) {
    const casca = o.casca;
    if (!casca || !casca.disponivel) return o.estado('O discar só funciona no programa Telvo.', 'mau');
    const inicio = performance.now();
    for (;;) {
      let r;
      try {
        r = await casca.pedir('discar', {}, 35000);
      } catch (e) {
        r = e && e.resposta ? (e.resposta.corpo || e.resposta) : { erro: e && e.message ? e.message : String(e) };
      }
      if (o.encerrado()) return;
      r = r && r.corpo && typeof r.corpo === 'object' ? r.corpo : r;
      if (r && typeof r.bilhete === 'string') {
        return usarBilhete(o, r.bilhete, typeof r.rele === 'string' ? r.rele : '', r.com_senha === true);
      }
      if (r && r.aguarde === true) {
        if (performance.now() - inicio >= TETO_DO_AGUARDE) return resultado(o, { desligado: true });
        // The agent usually takes the dial within moments: ask often at
        // first, then every second.
        await new Promise((res) => setTimeout(res, performance.now() - inicio < 5000 ? 200 : 1000));
        continue;
      }
      return resultado(o, r || {});
    }
  }

  // Every dial answer that is not a ticket goes to the dial panel.
  function resultado(o, r) {
    const painel = o.painel();
    if (painel && typeof painel.mostrar === 'function') { painel.mostrar(r); return; }
    if (r.erro || r.desligado || r.recusado) o.estado('recusado: ' + (r.erro || 'o discar não foi'), 'mau');
  }

  function usarBilhete(o, t, rele, comSenha) {
    const painel = o.painel();
    if (typeof t !== 'string' || t.length > 16384 || !BILHETE_DISCAR.test(t)) {
      o.estado('recusado: o bilhete do discar veio torto', 'mau');
      if (painel && painel.mostrar) painel.mostrar({ erro: 'O bilhete do discar veio torto.' });
      return;
    }
    const l = P.lerBilhete(t);
    if (l.tipo !== 'ok' || !l.dist) {
      o.estado('recusado: o bilhete do discar não é da edição distribuível' + (l.motivo ? ' (' + l.motivo + ')' : ''), 'mau');
      if (painel && painel.mostrar) painel.mostrar({ erro: 'O bilhete do discar não é da edição distribuível.' });
      return;
    }
    o.aoBilhete(l, t, rele, comSenha);
  }

  window.zavEstradaDiscar = { esperarBilhete };
})();
