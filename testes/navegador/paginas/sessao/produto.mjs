// The program's own session page (programa/web/paginas/index.html) in
// headless chromium, with the shell played in the page by a stand-in of the
// web view's message channel (chrome.webview) that answers the device key
// with a test key and records every other request.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { PAGINAS } from './carregar.mjs';
import { lancarChromium } from '../agente/mesa.mjs';

// The short fingerprint of a base64 SPKI.
export function imp20(spkiB64) {
  const d = createHash('sha256').update(Buffer.from(spkiB64, 'base64')).digest();
  const a = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0, v = 0, s = '';
  for (const b of d) {
    v = (v << 8) | b; bits += 8;
    while (bits >= 5) { s += a[(v >>> (bits - 5)) & 31]; bits -= 5; }
  }
  return s.slice(0, 20);
}

function servirPaginasDoPrograma() {
  const tipos = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8', css: 'text/css' };
  const server = createServer((req, res) => {
    const nome = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '');
    const ext = nome.split('.').pop();
    if (!/^[a-z_]+\.(html|js|css)$/.test(nome)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': tipos[ext] });
    createReadStream(join(PAGINAS, nome)).on('error', () => res.end()).pipe(res);
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)));
}

// Runs in the page before its scripts: the configuration and the shell.
function prepararPagina({ zav, chave, jwk, identidadeErro, rele, espiar }) {
  window.__zav = zav;
  // Instrumentation: every message the page sends on a data channel, and the
  // chat listener the page hands to the engine (to feed it many messages).
  if (espiar) {
    const saidas = window.__saidas = [];
    const enviar = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (d) {
      if (typeof d === 'string') saidas.push({ canal: this.label, dados: d });
      return enviar.call(this, d);
    };
    let motor = null;
    Object.defineProperty(window, 'zavMotor', {
      configurable: true,
      get: () => motor,
      set(v) {
        if (v && typeof v.aoChat === 'function' && !v.__espiado) {
          const aoChat = v.aoChat;
          v.aoChat = (f) => { window.__ouvinteChat = f; return aoChat(f); };
          v.__espiado = true;
        }
        motor = v;
      },
    });
  }
  const pedidos = window.__pedidos = [];
  const ouvintes = [];
  let chavePrivada = null;
  const responder = (obj) => {
    const data = JSON.stringify(obj);
    for (const f of ouvintes) f({ data });
  };
  const b64 = (u8) => btoa(String.fromCharCode(...new Uint8Array(u8)));
  async function atender(p) {
    if (p.pedido === 'chave') return { publica: chave.publica, impressao: chave.impressao, fraca: true };
    if (p.pedido === 'assinar') {
      chavePrivada = chavePrivada || await crypto.subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
      const s = await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, chavePrivada, new TextEncoder().encode(p.mensagem));
      return { assin: b64(s) };
    }
    if (p.pedido === 'identidade') return identidadeErro ? { erro: identidadeErro } : { estado: 'fixada' };
    return {};
  }
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(texto) {
      const p = JSON.parse(texto);
      pedidos.push(p);
      // The real host echoes every message back to the page.
      setTimeout(() => responder(p), 0);
      if (!p.id) return;
      atender(p).then((r) => responder({ resposta: p.id, ...r }), (e) => responder({ resposta: p.id, erro: String(e) }));
    },
    addEventListener(tipo, f) { if (tipo === 'message') ouvintes.push(f); },
  };
  // Fault injection: a relay that rewrites what the agent says, or ('cair')
  // drops the connection right after pairing.
  if (rele) {
    const Original = window.WebSocket;
    window.WebSocket = function (url, ...r) {
      const ws = new Original(url, ...r);
      const mudar = (data) => {
        let j;
        try { j = JSON.parse(data); } catch (_) { return data; }
        if (rele === 'prova' && j.sinal === 'prova') j.assin = j.assin.slice(0, 8) + (j.assin[8] === 'A' ? 'B' : 'A') + j.assin.slice(9);
        if (rele === 'cair' && j.controle === 'pareado') setTimeout(() => ws.close(), 0);
        if (rele === 'impressao' && j.sinal === 'resposta') {
          j.sdp = j.sdp.replace(/(a=fingerprint:sha-256 )([0-9A-F]{2})/gi, (_, p, h) => p + (h.toUpperCase() === '00' ? '01' : '00'));
        }
        return JSON.stringify(j);
      };
      let handler = null;
      Object.defineProperty(ws, 'onmessage', {
        set(f) { handler = f; },
        get() { return handler; },
      });
      ws.addEventListener('message', (ev) => { if (handler) handler({ data: mudar(ev.data) }); });
      return ws;
    };
    window.WebSocket.prototype = Original.prototype;
    Object.assign(window.WebSocket, { OPEN: 1, CLOSED: 3 });
  }
}

// Chromium with the product page; one page per session.
export async function abrirNavegadorProduto() {
  const c = await lancarChromium(await servirPaginasDoPrograma(), {
    viewport: { width: 1280, height: 800 }, args: ['--autoplay-policy=no-user-gesture-required'] });
  const contexto = c.contexto;
  const url = c.base + '/index.html';
  return {
    // o: {bilhete, tec: {spki, jwk}, modo, identidade, impAnterior, identidadeErro, rele, maquina, prefQualidade, espiar}
    async abrir(o) {
      const p = await contexto.newPage();
      await p.addInitScript(prepararPagina, {
        zav: { token: o.bilhete, maquina: o.maquina || '', modo: o.modo || 'mexer', identidade: o.identidade || 'nova',
          imp_anterior: o.impAnterior || '', pref_qualidade: o.prefQualidade || '0', pref_caminho: '', pref_cursor: 'sim',
          pref_idioma: 'pt' },
        chave: { publica: o.tec.spki, impressao: imp20(o.tec.spki) }, jwk: o.tec.jwk,
        identidadeErro: o.identidadeErro || '', rele: o.rele || '', espiar: !!o.espiar,
      });
      await p.goto(url);
      return p;
    },
    fechar: c.fechar,
  };
}

// What the page shows.
export function lerPagina(pagina) {
  return pagina.evaluate(() => {
    const t = (id) => (document.getElementById(id) || {}).textContent || '';
    const visivel = (id) => !!document.getElementById(id) && !document.getElementById(id).hidden;
    return {
      estado: t('estado'), ponto: (document.getElementById('ponto') || {}).className || '', codigo: t('cxCodigo'),
      caixa: visivel('estadoSessao') ? { titulo: t('estadoTitulo'), texto: t('estadoTexto'), codigo: t('estadoCodigo') } : null,
      identidade: visivel('bloqueioIdentidade') ? { codigo: t('bloqCodigo'), antes: t('bloqAntes'), agora: t('bloqAgora'), erro: t('bloqErro') } : null,
      liberado: !!(window.zavMotor && window.zavMotor.liberado()), pareado: !!(window.zavMotor && window.zavMotor.estaPareado()),
      maquina: t('maquina'), pedidos: (window.__pedidos || []).map((p) => ({ pedido: p.pedido, acao: p.acao, capturar: p.capturar, texto: p.texto })),
    };
  });
}

export async function esperarPagina(pagina, pred, ms = 15000) {
  const ate = Date.now() + ms;
  for (;;) {
    const r = await lerPagina(pagina);
    if (pred(r)) return r;
    if (Date.now() > ate) return null;
    await new Promise((res) => setTimeout(res, 100));
  }
}

// Frames decoded, the picture's size and the colour at fractions of it.
export function imagem(pagina, pontos = []) {
  return pagina.evaluate(async (pts) => {
    const v = document.getElementById('video');
    const out = { largura: v.videoWidth, altura: v.videoHeight, cores: [] };
    if (!v.videoWidth) return out;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    for (const [fx, fy] of pts) {
      const d = g.getImageData(Math.floor(fx * (c.width - 1)), Math.floor(fy * (c.height - 1)), 1, 1).data;
      out.cores.push([d[0], d[1], d[2]]);
    }
    return out;
  }, pontos);
}

// Where pixel (x, y) of the machine's screen shows in the page's video (CSS
// pixels of the page, letterbox included) and the picture's scale.
export async function pontoNoVideo(pagina, x, y) {
  const c = await pagina.evaluate(() => {
    const v = document.getElementById('video');
    const q = v.getBoundingClientRect();
    return { left: q.left, top: q.top, width: q.width, height: q.height, vw: v.videoWidth, vh: v.videoHeight };
  });
  const esc = Math.min(c.width / c.vw, c.height / c.vh);
  return { cx: c.left + (c.width - c.vw * esc) / 2 + (x + 0.5) * esc, cy: c.top + (c.height - c.vh * esc) / 2 + (y + 0.5) * esc, esc };
}

// What the recording client got since line `desde`: the pointer at (x, y)
// (within the picture's rounding), one left click and the typed `palavra`.
export async function conferirCliqueEDigitacao(grav, desde, { x, y, esc }, palavra) {
  const teclas = () => grav.linhas.slice(desde).filter((l) => l.evento === 'tecla' && l.aperta).map((l) => l.simbolo).join('');
  await grav.esperar(() => teclas() === palavra, 8000, desde);
  const novos = grav.linhas.slice(desde);
  const mov = novos.filter((l) => l.evento === 'mover').pop();
  const tol = Math.ceil(1 / esc) + 2;
  assert.ok(mov && Math.abs(mov.x - x) <= tol && Math.abs(mov.y - y) <= tol, 'o clique não foi ao ponto: ' + JSON.stringify(mov));
  assert.deepEqual(novos.filter((l) => l.evento === 'botao').map((l) => [l.botao, l.aperta]), [[1, true], [1, false]]);
  assert.equal(teclas(), palavra);
}
