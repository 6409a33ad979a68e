// The session window's own controls until the full session bar arrives: the
// connection panel, full screen and ending the session. Uses only
// window.zavMotor and the document.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  document.addEventListener('DOMContentLoaded', () => {
    const bt = $('btConexao'), painel = $('painelConexao');
    bt.addEventListener('click', () => {
      painel.hidden = !painel.hidden;
      bt.setAttribute('aria-expanded', String(!painel.hidden));
    });
    let cheia = false;
    $('btTelaCheia').addEventListener('click', () => {
      cheia = !cheia;
      if (window.zavCasca && window.zavCasca.disponivel) window.zavCasca.telaCheia(cheia);
      else if (cheia) document.documentElement.requestFullscreen().catch(() => {});
      else if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    });
    $('btEncerrar').addEventListener('click', () => {
      if (window.zavMotor) window.zavMotor.encerrar();
      const e = $('estado');
      if (e) e.textContent = 'sessão encerrada';
      $('estadoTitulo').textContent = 'Sessão encerrada';
      $('estadoTexto').textContent = 'A conexão com a máquina foi fechada. Pode fechar esta janela.';
      $('estadoCodigo').hidden = true;
      $('estadoAutonomo').hidden = true;
      $('estadoSessao').hidden = false;
    });
    const ponto = $('ponto');
    const nomes = { on: 'boa', medio: 'média', mau: 'ruim' };
    new MutationObserver(() => {
      const c = ['on', 'medio', 'mau'].find((x) => ponto.classList.contains(x));
      ponto.title = 'Qualidade da conexão: ' + (c ? nomes[c] : 'ainda medindo') + ' (detalhes no botão Conexão)';
    }).observe(ponto, { attributes: true, attributeFilter: ['class'] });
  });
})();
