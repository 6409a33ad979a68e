// A page of the program's own window (Qt WebEngine), reached through the
// view's remote debugging port with plain DevTools protocol calls: the
// engine's port does not manage browser contexts, so a full automation
// client cannot attach. Offers the two calls the tests use, in the shape of
// a playwright page: evaluate(fn, arg) and screenshot({path}).
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const { ws: WebSocket } = createRequire(import.meta.url)('playwright-core/lib/utilsBundle');

export async function conectarPagina(porta, caminho, ms = 15000) {
  const ate = Date.now() + ms;
  let alvo = null;
  while (!alvo && Date.now() < ate) {
    try {
      const lista = await (await fetch(`http://127.0.0.1:${porta}/json/list`)).json();
      alvo = lista.find((t) => t.type === 'page' && new URL(t.url).pathname === caminho) || null;
    } catch (_) { /* not listening yet */ }
    if (!alvo) await new Promise((r) => setTimeout(r, 150));
  }
  if (!alvo) throw new Error(`nenhuma página ${caminho} na porta ${porta}`);
  const sock = new WebSocket(alvo.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((res, rej) => { sock.once('open', res); sock.once('error', rej); });
  let proximo = 1;
  const pendentes = new Map();
  sock.on('message', (d) => {
    const m = JSON.parse(String(d));
    const p = m.id && pendentes.get(m.id);
    if (!p) return;
    pendentes.delete(m.id);
    if (m.error) p.rej(new Error(m.error.message)); else p.res(m.result);
  });
  const chamar = (method, params = {}) => new Promise((res, rej) => {
    const id = proximo++;
    pendentes.set(id, { res, rej });
    sock.send(JSON.stringify({ id, method, params }));
  });
  const pagina = {
    url: () => alvo.url,
    async evaluate(fn, arg) {
      const r = await chamar('Runtime.evaluate', {
        expression: `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) throw new Error('na página: ' + (r.exceptionDetails.exception?.description || r.exceptionDetails.text));
      return r.result.value;
    },
    async screenshot({ path }) {
      const r = await chamar('Page.captureScreenshot', { format: 'png' });
      writeFileSync(path, Buffer.from(r.data, 'base64'));
    },
    close: async () => sock.close(),
  };
  // Returned once the document has been parsed.
  while (Date.now() < ate + 5000) {
    const pronto = await pagina.evaluate(() => document.readyState !== 'loading' && location.pathname).catch(() => false);
    if (pronto === caminho) return pagina;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`a página ${caminho} não carregou`);
}
