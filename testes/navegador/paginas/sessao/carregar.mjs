// Loads session-page scripts into a node context, for the tests of their
// pure parts: `window` is the context itself; `document` is a small stand-in
// with events and elements by id (text, class, hidden).
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const aqui = dirname(fileURLToPath(import.meta.url));
export const PAGINAS = join(aqui, '..', '..', '..', '..', 'programa', 'web', 'paginas');

function documentoFalso() {
  const doc = new EventTarget();
  const elementos = new Map();
  doc.getElementById = (id) => {
    if (!elementos.has(id)) {
      const e = new EventTarget();
      Object.assign(e, { id, textContent: '', className: '', hidden: false, title: '', value: '0',
        focus() {}, setAttribute(k, v) { this.atributos = { ...this.atributos, [k]: String(v) }; }, play: () => Promise.resolve(), pause() {}, getBoundingClientRect: () => ({ left: 0, top: 0, width: 0, height: 0 }) });
      elementos.set(id, e);
    }
    return elementos.get(id);
  };
  return doc;
}

// A context with the given scripts (names under programa/web/paginas) run in order.
export function carregar(nomes, extras = {}) {
  const ctx = { console, TextEncoder, TextDecoder, crypto, btoa, atob, setTimeout, clearTimeout, setInterval,
    clearInterval, performance, CustomEvent, EventTarget, document: documentoFalso(), ...extras };
  ctx.window = ctx;
  vm.createContext(ctx);
  for (const n of nomes) vm.runInContext(readFileSync(join(PAGINAS, n), 'utf8'), ctx, { filename: n });
  return ctx;
}
