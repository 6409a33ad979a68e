// A stand-in for the program's shell in plain chromium: the `chrome.webview`
// object casca.js expects, recording every request and answering from
// `__casca.respostas` ("pedido:acao" or "pedido": an answer object, or a
// function of the request). `__casca.evento(obj)` delivers a "nahora" event.
// Loaded before the page with its `window.__zavPrincipal` (see principal.teste.mjs).
(function () {
  const ouvintes = [];
  const c = window.__casca = { enviados: [], respostas: {}, ouvintes };
  c.entregar = (obj) => { for (const f of ouvintes) f({ data: JSON.stringify(obj) }); };
  c.evento = (obj) => c.entregar(Object.assign({ evento: 'nahora' }, obj));
  c.pedidos = (nome, acao) => c.enviados.filter((m) => m.pedido === nome && (acao === undefined || m.acao === acao));
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(s) {
      const m = JSON.parse(s);
      c.enviados.push(m);
      if (!m.id) return;
      let r = c.respostas[m.pedido + ':' + (m.acao || '')];
      if (r === undefined) r = c.respostas[m.pedido];
      if (typeof r === 'function') r = r(m);
      if (r !== undefined && r !== null) setTimeout(() => c.entregar(Object.assign({ resposta: m.id }, r)), 0);
    },
    addEventListener(tipo, f) { if (tipo === 'message') ouvintes.push(f); },
  };
  // A settings state that "gravar" changes like the shell would.
  const cfg = window.__zavPrincipal || {};
  const dist = cfg.edicao === 'distribuivel';
  c.config = Object.assign({ edicao: dist ? 'distribuivel' : 'zav', tem_senha_permanente: false, aceite: 'aceite',
    caminho: 'auto', qualidade: 'equilibrada', cursor: true, tema: 'escuro', idioma: 'sistema', descoberta: false,
    versao: '2.0.0-dev', atualizacao: 'auto', iniciar_com_windows: false, pode_iniciar_com_windows: true },
  dist ? { senha_unica: 'k7mq-4fzt', so_ver: false, bloquear_area: false, bloquear_arquivos: false,
    bloquear_reiniciar: false, bloquear_audio: false, so_da_lista: false } : {});
  // What a reload keeps (the shell's state outlives the page).
  const guardado = (k) => { try { return JSON.parse(sessionStorage.getItem(k) || 'null'); } catch (e) { return null; } };
  c.estado = guardado('casca.estado') || {};
  Object.assign(c.config, guardado('casca.config') || {});
  c.guardar = () => {
    sessionStorage.setItem('casca.estado', JSON.stringify(c.estado));
    sessionStorage.setItem('casca.config', JSON.stringify(c.config));
  };
  c.respostas['nahora:estado'] = () => ({ corpo: c.estado });
  c.respostas['config:estado'] = () => ({ corpo: c.config });
  c.respostas['config:gravar'] = (m) => {
    if (c.recusarGravar) return { erro: c.recusarGravar };
    Object.assign(c.config, m.dados);
    return { corpo: c.config };
  };
  c.respostas['config:senha_permanente'] = (m) => {
    c.config.tem_senha_permanente = m.senha !== '';
    return { corpo: c.config };
  };
  c.respostas.nahora = {};
  c.respostas.chat = {};
})();
