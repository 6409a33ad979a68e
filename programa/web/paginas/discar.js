// The dial panel of a session opened by ID (distributable edition): what the
// dial is doing, the password field when a password can open the session,
// and every refusal in words. The road (estrada.js) hands it each dial
// answer that is not a ticket, the gate the machine announced and the
// outcome of the password; the password itself goes straight to the shell.
(function () {
  'use strict';

  const cfg = window.__zav || {};
  const discar = cfg.discar !== null && typeof cfg.discar === 'object' ? cfg.discar : null;
  const ID = discar && typeof discar.id === 'string' && /^[0-9]{9}$/.test(discar.id) ? discar.id : '';
  const PRAZO_SENHA = 90000;
  const $ = (id) => document.getElementById(id);
  const agrupado = (id) => id.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3');

  function mmss(s) {
    const n = Math.max(0, Math.floor(s));
    return Math.floor(n / 60) + ':' + String(n % 60).padStart(2, '0');
  }

  // {texto, senha (field shown), erro (error look), fim ('open' | 'stop' | '')}
  // for one dial answer; `id` is the grouped ID.
  function estadoDoDiscar(r, id) {
    r = r !== null && typeof r === 'object' ? r : {};
    if (r.aberta === true) return { texto: '', senha: false, erro: false, fim: 'open' };
    if (Number.isInteger(r.espera_s) && r.espera_s > 0) {
      return { texto: 'Muitas senhas erradas: a máquina só aceita outra tentativa em ' + mmss(r.espera_s) + '.',
        senha: false, erro: true, fim: '', espera: r.espera_s };
    }
    if (r.recusado === true) return { texto: 'A pessoa em ' + id + ' recusou o acesso.', senha: false, erro: true, fim: 'stop' };
    if (r.desligado === true) {
      return { texto: 'O ID ' + id + ' não está disponível agora. Confira o número, e peça para abrirem o Telvo nesse computador.',
        senha: false, erro: true, fim: 'stop' };
    }
    if (r.senha_errada === true) {
      let t = 'Senha errada.';
      if (Number.isInteger(r.restam) && r.restam > 0) {
        t += (r.restam === 1 ? ' Resta 1 tentativa' : ' Restam ' + r.restam + ' tentativas') +
          ' antes de a máquina pedir para esperar.';
      }
      return { texto: t, senha: true, erro: true, fim: '' };
    }
    if (r.precisa_senha === true) {
      return { texto: r.ou_aceite === true ? 'Aguardando a pessoa aceitar, ou digite a senha' : 'Digite a senha de quem vai ser atendido.',
        senha: true, erro: false, fim: '' };
    }
    if (typeof r.erro === 'string' && r.erro) return { texto: r.erro.slice(0, 300), senha: false, erro: true, fim: 'stop' };
    return { texto: 'Conectando a ' + id + '…', senha: false, erro: false, fim: '' };
  }

  // The request of a typed password: {pedido, dados, espera}; null for an
  // empty text.
  function pedidoDaSenha(texto, deNovo) {
    if (typeof texto !== 'string' || texto === '') return null;
    return { pedido: 'senha_discar', dados: deNovo ? { senha: texto, dados: { de_novo: true } } : { senha: texto },
      espera: PRAZO_SENHA };
  }

  let contagem = null;
  let aoSenha = null;      // the road's hook: (answer) after the shell kept the password
  let encerrada = false;   // the attempt is over: a new password dials again
  let codigo = '';

  function parar() {
    if (contagem) { clearInterval(contagem); contagem = null; }
  }

  function desenhar(e) {
    const painel = $('painelDiscar');
    if (!painel) return;
    if (e.fim === 'open') { painel.hidden = true; return; }
    painel.hidden = false;
    $('discarTexto').textContent = e.texto;
    painel.classList.toggle('com-erro', e.erro);
    $('discarForm').hidden = !e.senha;
    $('discarGiro').hidden = e.erro || e.senha;
    const cod = $('discarCodigo');
    cod.textContent = e.senha && codigo ? codigo.slice(0, 3) + ' ' + codigo.slice(3) : '';
    $('discarCodigoNota').hidden = !cod.textContent;
    if (e.senha) setTimeout(() => { const c = $('discarSenha'); if (c && !c.hidden) c.focus(); }, 0);
  }

  function mostrar(r) {
    parar();
    const e = estadoDoDiscar(r, agrupado(ID));
    desenhar(e);
    if (e.espera) {
      let resta = e.espera;
      contagem = setInterval(() => {
        resta -= 1;
        if (resta <= 0) {
          parar();
          desenhar(estadoDoDiscar({ precisa_senha: true }, agrupado(ID)));
          return;
        }
        desenhar(estadoDoDiscar({ espera_s: resta }, agrupado(ID)));
      }, 1000);
    }
    return e;
  }

  async function enviarSenha(ev) {
    ev.preventDefault();
    const campo = $('discarSenha');
    const texto = campo.value;
    campo.value = '';
    const p = pedidoDaSenha(texto, encerrada);
    if (!p) return;
    const casca = window.zavCasca;
    if (!casca || !casca.disponivel) { mostrar({ erro: 'A senha só pode ser conferida no programa Telvo.' }); return; }
    mostrar({});
    let r;
    try {
      r = await casca.pedir(p.pedido, p.dados, p.espera);
      r = r && r.corpo ? r.corpo : r;
    } catch (e) {
      r = e && e.resposta && e.resposta.corpo ? e.resposta.corpo : { erro: e && e.message ? e.message : String(e) };
    }
    if (r && r.ok === true) {
      if (r.de_novo === true) { location.reload(); return; }
      if (aoSenha) aoSenha(r);
      return;
    }
    mostrar(r || {});
  }

  function iniciar() {
    if (!ID || !$('painelDiscar')) return;
    $('discarID').textContent = agrupado(ID);
    $('discarForm').addEventListener('submit', enviarSenha);
    $('discarCancelar').addEventListener('click', () => window.close());
    mostrar({});
  }

  window.zavDiscarSessao = Object.freeze({
    estadoDoDiscar,
    pedidoDaSenha,
    mostrar,
    // The road's hooks.
    aoSenha: (f) => { aoSenha = typeof f === 'function' ? f : null; },
    codigo: (c) => { codigo = typeof c === 'string' && /^[0-9]{6}$/.test(c) ? c : ''; },
    encerrada: () => { encerrada = true; },
    esconder: () => { parar(); const p = $('painelDiscar'); if (p) p.hidden = true; },
    ativo: () => !!ID,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', iniciar);
  else iniciar();
})();
