// The session road's pure functions: ticket classification, fingerprints,
// the commitment and the 6-digit code, ICE servers, the connection panel's
// figures and the letterbox mapping of input positions. Nothing here touches
// the page, the network or a timer, so each can be tested on its own.
// Published as window.zavEstradaPuras; estrada.js and canais.js use them.
(function () {
  'use strict';

  const PREFIXO_PROVA = 'zav-prova-v1\n';
  const PREFIXO_SAS = 'zav-sas-v2\n';
  const NONCE = /^[0-9a-fA-F]{32}$/;
  const IMPRESSAO = /^sha-256 (?:[0-9A-F]{2}:){31}[0-9A-F]{2}$/;
  const B64_32 = /^[A-Za-z0-9+/]{43}=$/;
  const IMP20 = /^[A-Z2-7]{20}$/;
  const MAQUINA_ZAV = /^[A-Za-z0-9_-]{1,64}$/;
  const MAQUINA_DIST = /^id-[0-9]{9}$/;
  const CODEC_MEDIDA = /^[A-Za-z0-9./ -]{1,24}$/;
  const MAX_MEDIDA_QS = 1000;
  const MAX_MEDIDA_KBPS = 10000000;
  const MEDIDA_VELHA_MS = 6000;  // an agent measurement older than this is not shown

  const enc = new TextEncoder();

  function b64(bytes) {
    const u8 = new Uint8Array(bytes);
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }

  // Standard base64 with padding; null when the text does not decode or does
  // not encode back to itself (one text per byte string).
  function deB64(texto) {
    if (typeof texto !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(texto) || texto.length % 4 !== 0) return null;
    let bin;
    try { bin = atob(texto); } catch (_) { return null; }
    const u8 = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return b64(u8) === texto ? u8 : null;
  }

  function deB64url(texto) {
    if (typeof texto !== 'string' || !/^[A-Za-z0-9_-]*$/.test(texto) || texto.length % 4 === 1) return null;
    const padrao = texto.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((texto.length + 3) % 4);
    try { return Uint8Array.from(atob(padrao), (c) => c.charCodeAt(0)); } catch (_) { return null; }
  }

  const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');

  async function sha256(bytes) {
    return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  }

  function juntar(...partes) {
    const out = new Uint8Array(partes.reduce((n, p) => n + p.length, 0));
    let i = 0;
    for (const p of partes) { out.set(p, i); i += p.length; }
    return out;
  }

  function base32(bytes) {
    const alfabeto = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
    let bits = 0, valor = 0, out = '';
    for (const b of bytes) {
      valor = (valor << 8) | b;
      bits += 8;
      while (bits >= 5) {
        out += alfabeto[(valor >>> (bits - 5)) & 31];
        bits -= 5;
      }
    }
    if (bits > 0) out += alfabeto[(valor << (5 - bits)) & 31];
    return out;
  }

  // A non-empty string of at most `max` characters without control characters.
  function limpo(v, max) {
    return typeof v === 'string' && v.length > 0 && v.length <= max && !/[\u0000-\u001f\u007f]/.test(v);
  }

  const ehObjeto = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // The session ticket "<body>.<signature>" (the signature is the shell's and
  // the relay's to check). {tipo: 'v1' | 'torto' | 'semChave' | 'ok', motivo,
  // dist, corpo}.
  function lerBilhete(token) {
    const v1 = { tipo: 'v1' };
    if (typeof token !== 'string') return v1;
    const partes = token.split('.');
    if (partes.length !== 2) return v1;
    const bytes = deB64url(partes[0]);
    if (!bytes) return v1;
    let corpo;
    try { corpo = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes)); } catch (_) { return v1; }
    if (!ehObjeto(corpo) || corpo.v !== 2) return v1;
    const torto = (motivo) => ({ tipo: 'torto', motivo });
    const dist = Object.prototype.hasOwnProperty.call(corpo, 'edicao');
    if (dist && corpo.edicao !== 'distribuivel') return torto('edicao');
    if (!limpo(corpo.sessao, 64)) return torto('sessao');
    if (typeof corpo.maquina !== 'string' || !(dist ? MAQUINA_DIST : MAQUINA_ZAV).test(corpo.maquina)) return torto('maquina');
    if (corpo.modo !== 'ver' && corpo.modo !== 'mexer') return torto('modo');
    if (!limpo(corpo.rele, 256)) return torto('rele');
    if (!dist) {
      if (corpo.agente_chave === undefined && corpo.agente_imp === undefined) return { tipo: 'semChave' };
      if (!limpo(corpo.agente_chave, 512)) return torto('agente_chave');
      if (typeof corpo.agente_imp !== 'string' || !IMP20.test(corpo.agente_imp)) return torto('agente_imp');
      const t = corpo.tec_disps;
      if (!Array.isArray(t) || t.length < 1 || t.length > 8 ||
          !t.every((d) => ehObjeto(d) && typeof d.imp === 'string' && IMP20.test(d.imp) && limpo(d.chave, 512))) {
        return torto('tec_disps');
      }
    }
    if (corpo.stun_turn !== undefined && !(Array.isArray(corpo.stun_turn) && corpo.stun_turn.every((u) => typeof u === 'string')) &&
        typeof corpo.stun_turn !== 'string') return torto('stun_turn');
    for (const k of ['turn_usuario', 'turn_senha']) {
      if (corpo[k] !== undefined && typeof corpo[k] !== 'string') return torto('turn');
    }
    return { tipo: 'ok', dist, corpo };
  }

  // The one sha-256 DTLS fingerprint of an SDP, or null.
  function impressaoDoSdp(sdp) {
    if (typeof sdp !== 'string') return null;
    const vistos = new Set();
    for (const bruta of sdp.split('\n')) {
      const l = bruta.trim();
      if (!l.toLowerCase().startsWith('a=fingerprint:')) continue;
      const m = /^a=fingerprint:(\S+) (\S+)$/i.exec(l);
      if (!m || m[1].toLowerCase() !== 'sha-256') return null;
      vistos.add('sha-256 ' + m[2].toUpperCase());
    }
    if (vistos.size !== 1) return null;
    const imp = vistos.values().next().value;
    return IMPRESSAO.test(imp) ? imp : null;
  }

  // The DTLS fingerprint text of a DER certificate.
  async function impressaoDoCertificado(der) {
    const d = await sha256(new Uint8Array(der));
    return 'sha-256 ' + Array.from(d, (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(':');
  }

  // First 20 base32 characters of SHA-256 of a key's SPKI DER.
  async function impressaoCurta(spki) {
    return base32(await sha256(new Uint8Array(spki))).slice(0, 20);
  }

  async function compromissoDe(rT) {
    return b64(await sha256(juntar(enc.encode(PREFIXO_SAS), new Uint8Array(rT))));
  }

  async function codigoDe6(impLocal, impRemota, sessao, rT, rA) {
    const [a, b] = impLocal < impRemota ? [impLocal, impRemota] : [impRemota, impLocal];
    const d = await sha256(enc.encode(`${PREFIXO_SAS}${a}\n${b}\n${sessao}\n${b64(rT)}\n${b64(rA)}`));
    const n = ((d[0] << 16) | (d[1] << 8) | d[2]) >>> 4;
    return String(n % 1000000).padStart(6, '0');
  }

  // "123 456", or "—" without a code.
  const codigoEmGrupos = (c) => (typeof c === 'string' && c.length === 6 ? c.slice(0, 3) + ' ' + c.slice(3) : '—');

  // ECDSA P-256 / SHA-256 over `texto`, raw r||s signature in base64, public
  // key as base64 SPKI. False for anything malformed.
  async function conferirAssinatura(chaveB64, texto, assinB64) {
    const chave = deB64(chaveB64);
    const assin = deB64(assinB64);
    if (!chave || !assin || assin.length !== 64) return false;
    try {
      const k = await crypto.subtle.importKey('spki', chave, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
      return await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, k, assin, enc.encode(texto));
    } catch (_) {
      return false;
    }
  }

  // The ticket's ICE servers: "stun:" alone, "turn:"/"turns:" with the TURN
  // credentials, anything else dropped; a single string counts as a list.
  function servidoresICE(lista, usuario, senha) {
    const urls = typeof lista === 'string' ? [lista] : Array.isArray(lista) ? lista : [];
    const out = [];
    for (const u of urls) {
      if (typeof u !== 'string') continue;
      if (/^stun:/i.test(u)) out.push({ urls: u });
      else if (/^turns?:/i.test(u)) out.push({ urls: u, username: usuario || '', credential: senha || '' });
    }
    return out;
  }

  // The name shown for the machine.
  function nomeDaMaquina(corpo) {
    const nome = typeof corpo.nome === 'string' ? corpo.nome.trim() : '';
    if (nome && corpo.nome.length <= 64 && !/[\u0000-\u001f\u007f]/.test(corpo.nome)) return nome;
    const id = String(corpo.maquina || '');
    if (MAQUINA_DIST.test(id)) return id.slice(3).replace(/(\d{3})(?=\d)/g, '$1 ');
    return id.length > 14 ? id.slice(0, 12) + '…' : id;
  }

  // The status dot once released: 'mau', 'medio' or 'on'.
  //   agora, ultimoEco (time of the last echo back, 0 when none),
  //   liberadoEm (release time), atraso (last delay in ms, null when none)
  function corDaBolinha(agora, ultimoEco, liberadoEm, atraso) {
    const desde = ultimoEco || liberadoEm;
    if (agora - desde > 5000 || (atraso !== null && atraso > 1000)) return 'mau';
    if (atraso !== null && atraso > 400) return 'medio';
    return 'on';
  }

  // A control message's text: a string, or binary that is strict UTF-8, at
  // most `max` characters; null otherwise.
  function textoDaMensagem(dados, max) {
    let texto = dados;
    if (typeof dados !== 'string') {
      try { texto = new TextDecoder('utf-8', { fatal: true }).decode(dados); } catch (_) { return null; }
    }
    return texto.length <= max ? texto : null;
  }

  // The agent's "medida" message, checked: {codec, qs, kbps} or null.
  function lerMedida(m) {
    if (!ehObjeto(m)) return null;
    const { qs, kbps, codec } = m;
    if (!Number.isFinite(qs) || qs < 0 || qs > MAX_MEDIDA_QS) return null;
    if (!Number.isFinite(kbps) || kbps < 0 || kbps > MAX_MEDIDA_KBPS) return null;
    if (typeof codec !== 'string' || !CODEC_MEDIDA.test(codec)) return null;
    const r = { codec: codec.replace(/^video\//, ''), qs, kbps };
    // While the agent adapts to the link: its target and why it holds back.
    if (Number.isFinite(m.alvo) && m.alvo > 0 && m.alvo <= MAX_MEDIDA_KBPS && Object.hasOwn(MOTIVOS_REDE, m.rede)) {
      r.alvo = m.alvo;
      r.rede = m.rede;
    }
    return r;
  }

  const MOTIVOS_REDE = { '': '', perda: 'perda de pacotes', atraso: 'atraso crescendo', fila: 'fila crescendo', recuperando: 'subindo de novo', tamanho: 'meio tamanho' };
  // The "Rede" line of the connection panel: how the agent fits the video
  // to the link ("—" when it does not say).
  function textoDaRede(agora, medida) {
    if (!medida || agora - medida.em > MEDIDA_VELHA_MS || !medida.alvo) return '—';
    if (!medida.rede) return 'livre';
    return `limitada (${MOTIVOS_REDE[medida.rede]}) · alvo ${(medida.alvo / 1000).toFixed(2)} Mbps`;
  }

  // Codec, frames per second and bandwidth of the connection panel.
  //   medida: the agent's (with `em`, its arrival time) or null;
  //   local: {codec, fps, mbps, vivo} from the page's own statistics.
  function painelDaMedida(agora, medida, local) {
    if (medida && agora - medida.em <= MEDIDA_VELHA_MS) {
      if (medida.qs === 0) return { codec: medida.codec, fps: 'parada', mbps: 'parada' };
      return { codec: medida.codec, fps: String(Math.round(medida.qs)), mbps: (medida.kbps / 1000).toFixed(2) + ' Mbps' };
    }
    const codec = local.codec || '—';
    if (local.vivo && !local.fps && !local.mbps) return { codec, fps: 'parada', mbps: 'parada' };
    return { codec, fps: String(Math.round(local.fps || 0)), mbps: (local.mbps || 0).toFixed(2) + ' Mbps' };
  }

  // Path and delay texts: {caminho, atraso, resumo}.
  function textoDoPainel(caminho, atraso) {
    const c = caminho || '—';
    const a = atraso === null || atraso === undefined ? '—' : Math.round(atraso) + ' ms';
    return { caminho: c, atraso: a, resumo: c + ' · ' + a };
  }

  // Where a point of the video element falls on the picture, letterboxed
  // (object-fit: contain): {nx, ny} clamped to 0..1, or null while any size
  // is unknown.
  function posicaoNoQuadro(x, y, caixa, larguraVideo, alturaVideo) {
    if (!(caixa.width > 0 && caixa.height > 0 && larguraVideo > 0 && alturaVideo > 0)) return null;
    const escala = Math.min(caixa.width / larguraVideo, caixa.height / alturaVideo);
    const w = larguraVideo * escala, h = alturaVideo * escala;
    const x0 = caixa.left + (caixa.width - w) / 2, y0 = caixa.top + (caixa.height - h) / 2;
    const preso = (v) => Math.min(1, Math.max(0, v));
    return { nx: preso((x - x0) / w), ny: preso((y - y0) / h) };
  }

  window.zavEstradaPuras = Object.freeze({
    PREFIXO_PROVA, PREFIXO_SAS, NONCE, IMPRESSAO, B64_32,
    b64, deB64, hex, sha256,
    lerBilhete, impressaoDoSdp, impressaoDoCertificado, impressaoCurta, compromissoDe, codigoDe6,
    codigoEmGrupos, conferirAssinatura, servidoresICE, nomeDaMaquina, corDaBolinha, textoDaMensagem,
    lerMedida, painelDaMedida, textoDaRede, textoDoPainel, posicaoNoQuadro,
  });
})();
