// What the technician's test pages share: the proof and code prefixes,
// base64 and hex, SHA-256, and the road's formulas (the DTLS fingerprint of
// an SDP or a certificate, the 6-digit code) taken from the program's page.
// Loaded before each page's own script.
'use strict';

const { PREFIXO_PROVA, PREFIXO_SAS, NONCE, IMPRESSAO, B64_32 } = window.zavEstradaPuras;

const enc = new TextEncoder();
const b64 = (u8) => btoa(String.fromCharCode(...new Uint8Array(u8)));
const deB64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
const hex = (u8) => [...new Uint8Array(u8)].map((b) => b.toString(16).padStart(2, '0')).join('');
const sha256 = async (bytes) => new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
const juntar = (...partes) => {
  const out = new Uint8Array(partes.reduce((n, p) => n + p.length, 0));
  let i = 0;
  for (const p of partes) { out.set(p, i); i += p.length; }
  return out;
};
const espera = (ms) => new Promise((r) => setTimeout(r, ms));

// The road's formulas are the program's own (estrada_puras.js, loaded first).
const impressaoDoSdp = (sdp) => window.zavEstradaPuras.impressaoDoSdp(sdp);
const codigoSAS = (impA, impB, sessao, rT, rA) => window.zavEstradaPuras.codigoDe6(impA, impB, sessao, rT, rA);
const impressaoDeCertificado = (der) => window.zavEstradaPuras.impressaoDoCertificado(der);

// The technician's side of the password exchange, played by the harness
// (window.__cpace); `canal()` gives the "controle" channel. What the agent
// sends before `conferir` waits (at most 4 messages).
function trocaDeSenha(canal) {
  let insumos = null, resolver = null;
  const fila = [];
  const tratar = (resp) => {
    if (resp.erro) { resolver && resolver({ ok: false, motivo: resp.erro }); return; }
    const c = canal();
    for (const m of resp.enviar || []) if (c.readyState === 'open') c.send(JSON.stringify(m));
    if (resp.ok !== undefined && resolver) resolver({ ok: resp.ok, motivo: resp.motivo || '' });
  };
  const entrada = async (msg) => tratar(JSON.parse(await window.__cpace(JSON.stringify({ req: 'entrada', msg, insumos }))));
  return {
    // One "cpace_msg" or "cpace_tag" of the agent.
    receber(m) { if (insumos) entrada(m); else if (fila.length < 4) fila.push(m); },
    // The channel closed: an exchange under way fails with 'canal'.
    canalFechou() { if (resolver) resolver({ ok: false, motivo: 'canal' }); },
    // Runs the exchange over these inputs: {ok, motivo}, 'tempo' after 10 s.
    async conferir(ins) {
      const resultado = new Promise((res) => { resolver = res; });
      insumos = ins;
      tratar(JSON.parse(await window.__cpace(JSON.stringify({ req: 'saida', insumos }))));
      for (const m of fila.splice(0)) entrada(m);
      return Promise.race([resultado, espera(10000).then(() => ({ ok: false, motivo: 'tempo' }))]);
    },
  };
}
