// The session bar's chat with the person at the machine: plain-text
// messages, the last 200 kept, an unread count while the panel is closed.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const MAX_CHAT = 2000;
  const MAX_MENSAGENS = 200;
  let naoLidas = 0;

  function hora(d) {
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }
  function listar(texto, minha) {
    const lista = $('chatLista');
    const item = document.createElement('li');
    item.className = minha ? 'minha' : 'dela';
    const legenda = document.createElement('span');
    legenda.className = 'legenda';
    legenda.textContent = (minha ? 'Você' : 'Na máquina') + ' · ' + hora(new Date());
    const corpo = document.createElement('span');
    corpo.className = 'corpo';
    corpo.textContent = texto;
    item.append(legenda, corpo);
    lista.appendChild(item);
    while (lista.children.length > MAX_MENSAGENS) lista.firstElementChild.remove();
    lista.scrollTop = lista.scrollHeight;
  }
  function contar() {
    const c = $('chatNaoLidas');
    c.textContent = naoLidas > 9 ? '9+' : String(naoLidas);
    c.hidden = naoLidas === 0;
  }

  function comecar() {
    const Z = window.zavBarra;
    const bt = $('btChat'), painel = $('painelChat'), caixa = $('chatTexto');
    const mandarChat = Z.motor('mandarChat'), aoChat = Z.motor('aoChat');
    if (!mandarChat || !aoChat) {
      bt.title = 'Conversar com a pessoa na máquina — em breve';
      bt.setAttribute('aria-disabled', 'true');
      bt.classList.add('apagado');
      bt.addEventListener('click', () => Z.aviso('Chat: em breve.'));
      return;
    }
    bt.addEventListener('click', () => Z.alternar('painelChat', 'btChat'));
    painel.addEventListener('zav-aberto', () => { naoLidas = 0; contar(); caixa.focus(); });
    let porTecla = false;
    painel.addEventListener('zav-fechado', () => { if (porTecla) Z.focarDepoisDaTecla(); else Z.focar(); porTecla = false; });

    function mandar() {
      const texto = caixa.value.trim().slice(0, MAX_CHAT);
      if (!texto) return;
      if (!Z.pareado()) return Z.aviso('Sem conexão com a máquina: a mensagem não foi.');
      let foi = false;
      try { foi = Z.motor('mandarChat')(texto) === true; } catch (_) { foi = false; }
      if (!foi) return Z.aviso('A mensagem não foi. Tente de novo.');
      listar(texto, true);
      caixa.value = '';
    }
    $('chatMandar').addEventListener('click', mandar);
    caixa.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) { ev.preventDefault(); mandar(); }
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        porTecla = true;
        Z.abrirPainel('painelChat', 'btChat', false);
      }
    });
    aoChat((texto) => {
      const t = String(texto || '').slice(0, MAX_CHAT);
      if (!t) return;
      listar(t, false);
      if (!painel.hidden) return;
      naoLidas++;
      contar();
      Z.mostrarBarra();
      Z.agendarEsconder(6000);
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', comecar);
  else comecar();
})();
