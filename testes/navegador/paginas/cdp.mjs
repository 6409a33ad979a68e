// A page of the program's own view, driven over the view's developer port
// (QTWEBENGINE_REMOTE_DEBUGGING). Qt's browser has no contexts of its own, so
// Playwright cannot attach; this speaks the few DevTools commands the tests
// need (evaluate, screenshot) over the page's WebSocket.
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';

const { ws: WebSocket } = createRequire(import.meta.url)('playwright-core/lib/utilsBundle');

async function alvos(porta) {
  const r = await fetch(`http://127.0.0.1:${porta}/json/list`);
  return r.json();
}

// Waits up to `ms` for a page whose address ends with `fim`, connects, and
// waits for its document; null when there is none by then.
export async function conectarPagina(porta, fim, ms = 30000) {
  const ate = Date.now() + ms;
  let alvo = null;
  while (!alvo) {
    alvo = await alvos(porta).then((l) => l.find((x) => x.type === 'page' && x.url.endsWith(fim))).catch(() => null);
    if (alvo) break;
    if (Date.now() > ate) return null;
    await new Promise((r) => setTimeout(r, 200));
  }
  const sock = new WebSocket(alvo.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((res, rej) => { sock.once('open', res); sock.once('error', rej); });
  let proximo = 1;
  const esperando = new Map();
  sock.on('message', (d) => {
    const m = JSON.parse(String(d));
    const e = m.id && esperando.get(m.id);
    if (!e) return;
    esperando.delete(m.id);
    if (m.error) e.rej(new Error(m.error.message)); else e.res(m.result);
  });
  sock.on('close', () => { for (const e of esperando.values()) e.rej(new Error('a página fechou')); esperando.clear(); });
  const mandar = (method, params = {}) => new Promise((res, rej) => {
    const id = proximo++;
    esperando.set(id, { res, rej });
    sock.send(JSON.stringify({ id, method, params }));
  });
  const pagina = {
    // Runs `f(arg)` in the page and gives its (JSON) result.
    async evaluate(f, arg) {
      const r = await mandar('Runtime.evaluate', { expression: `(${f})(${JSON.stringify(arg ?? null)})`,
        returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.text + ' ' + JSON.stringify(r.exceptionDetails.exception || {}));
      return r.result.value;
    },
    async screenshot({ path }) {
      const r = await mandar('Page.captureScreenshot', { format: 'png' });
      writeFileSync(path, Buffer.from(r.data, 'base64'));
    },
    fechar() { sock.close(); },
  };
  // Handed over once the document has been parsed.
  while (Date.now() < ate + 5000) {
    const pronto = await pagina.evaluate(() => document.readyState !== 'loading').catch(() => false);
    if (pronto) return pagina;
    await new Promise((r) => setTimeout(r, 50));
  }
  return null;
}
