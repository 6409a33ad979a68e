// What the browser benches share: chromium's flags, the test pages' server,
// line-per-JSON child processes, technician keys, and the outer test that
// runs a test file again inside a network namespace with only loopback.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const aqui = dirname(fileURLToPath(import.meta.url));

export const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection'];

export const esperaMs = (ms) => new Promise((r) => setTimeout(r, ms));

// Serves the pages and styles of `pasta` (plain names only), the shared
// formulas.js and the program's estrada_puras.js.
export function servirPaginas(pasta) {
  const server = createServer((req, res) => {
    const nome = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '');
    if (!/^[a-z_]+\.(html|js|css)$/.test(nome)) { res.writeHead(404); res.end(); return; }
    const tipo = nome.endsWith('.html') ? 'text/html' : nome.endsWith('.css') ? 'text/css' : 'text/javascript';
    res.writeHead(200, { 'content-type': tipo + '; charset=utf-8' });
    const arquivo = nome === 'formulas.js' ? join(aqui, nome)
      : nome === 'estrada_puras.js' ? join(aqui, '..', '..', '..', 'programa', 'web', 'paginas', nome) : join(pasta, nome);
    createReadStream(arquivo).on('error', () => res.end()).pipe(res);
  });
  return new Promise((res) => server.listen(0, '127.0.0.1', () => res(server)));
}

// A child whose standard output is one JSON object (or text) per line.
export function processo(exe, args, opcoes = {}) {
  const p = spawn(exe, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opcoes });
  p.stdin.on('error', () => {});  // the program may end before we stop writing
  const linhas = [];
  const ouvintes = [];
  let stderr = '';
  p.stderr.on('data', (d) => { stderr += d; });
  createInterface({ input: p.stdout }).on('line', (l) => {
    let j;
    try { j = JSON.parse(l); } catch (_) { j = { texto: l }; }
    linhas.push(j);
    for (const f of ouvintes.splice(0)) f();
  });
  let terminou = false;
  const saiu = new Promise((res) => p.on('exit', (code) => { terminou = true; for (const f of ouvintes.splice(0)) f(); res(code); }));
  const esperar = async (pred, ms, desde = 0) => {
    const ate = Date.now() + ms;
    for (;;) {
      const achado = linhas.slice(desde).find(pred);
      if (achado) return achado;
      if (terminou || Date.now() > ate) return null;
      await new Promise((res) => { ouvintes.push(res); setTimeout(res, Math.min(200, Math.max(1, ate - Date.now()))); });
    }
  };
  const parar = async () => {
    if (terminou) return;
    p.kill('SIGTERM');
    const r = await Promise.race([saiu, esperaMs(8000).then(() => 'tempo')]);
    if (r === 'tempo') { p.kill('SIGKILL'); await saiu; }
  };
  return { p, linhas, esperar, saiu, parar, stderr: () => stderr,
    escrever: (t) => { if (!terminou) p.stdin.write(t + '\n'); } };
}

// A technician device key: SPKI in base64 for the lists, JWK for the page.
export function parDeChaves() {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  return { spki: publicKey.export({ type: 'spki', format: 'der' }).toString('base64'), jwk: privateKey.export({ format: 'jwk' }) };
}

// Outside the namespace: one test that runs `arquivo` again under
// `unshare -n` with `marca`=1 and reports its outcome; returns false. Inside
// (`marca` set): returns true, and the file defines its real tests.
//   o: {nome, faltando() -> reason to skip or '', desligar (env var: '0' skips), prazoMs}
export function dentroDoNamespace(arquivo, marca, o) {
  if (process.env[marca] === '1') return true;
  test(o.nome, (t) => {
    if (o.desligar && process.env[o.desligar] === '0') return t.skip(`desligado com ${o.desligar}=0`);
    const falta = o.faltando ? o.faltando() : '';
    if (falta) return t.skip(falta);
    if (process.getuid && process.getuid() !== 0) return t.skip('unshare -n precisa de root');
    // The inner run is a test run of its own, not a nested one.
    const env = { ...process.env, [marca]: '1' };
    delete env.NODE_TEST_CONTEXT;
    const r = spawnSync('unshare', ['-n', 'bash', '-c',
      `ip link set lo up && exec "${process.execPath}" --test --test-concurrency=1 "${arquivo}"`],
    { env, encoding: 'utf8', timeout: o.prazoMs || 600000 });
    process.stdout.write(r.stdout || '');
    process.stderr.write(r.stderr || '');
    assert.equal(r.status, 0, 'as sessões dentro do namespace falharam');
  });
  return false;
}
