// The main window of the real telvo2 for the end-to-end tests: starting it
// with a private profile and its view's developer port, reading and pressing
// what a person would, and closing it the way a window manager does.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { conectarPagina } from '../cdp.mjs';
import { build, esperaMs, processo } from '../agente/mesa.mjs';

export const telvo2 = join(build, 'programa', 'telvo2', 'telvo2');
export const fechador = join(build, 'testes', 'telvo_fechar_janela');
const PORTA_DEPURACAO = 9336;
const capturas = process.env.TELVO_CAPTURAS || '';

// The edition the build folder was configured with.
export function edicaoDoBuild() {
  try {
    const m = /^TELVO_EDICAO:STRING=(.*)$/m.exec(readFileSync(join(build, 'CMakeCache.txt'), 'utf8'));
    return m && m[1].trim() === 'distribuivel' ? 'distribuivel' : 'zav';
  } catch (_) {
    return 'zav';
  }
}
export const temJanela = () => existsSync(telvo2) && existsSync(fechador);

// The agent's key, as the ticket carries it.
export const chaveDoBilhete = (bilhete) =>
  JSON.parse(Buffer.from(bilhete.split('.')[0], 'base64url').toString('utf8')).agente_chave;

// Every process below `pid`.
export function descendentes(pid) {
  let saida = '';
  try { saida = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm='], { encoding: 'utf8' }); } catch (_) { return []; }
  const linhas = saida.trim().split('\n').map((l) => l.trim().split(/\s+/));
  const todos = [];
  const fila = [String(pid)];
  while (fila.length) {
    const p = fila.shift();
    for (const [filho, pai, nome] of linhas) if (pai === p) { todos.push({ pid: filho, nome }); fila.push(filho); }
  }
  return todos;
}
export const vivo = (pid) => { try { process.kill(Number(pid), 0); return true; } catch (_) { return false; } };

export async function ate(f, ms = 10000) {
  const fim = Date.now() + ms;
  for (;;) {
    const v = await f().catch(() => null);
    if (v || Date.now() > fim) return v;
    await esperaMs(100);
  }
}

// telvo2 with no argument, its per-user files under `perfil`.
export async function abrirJanela(perfil) {
  const p = processo(telvo2, [], { env: { ...process.env, TELVO_PASTA_BASE: perfil,
    QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:' + PORTA_DEPURACAO } });
  const pagina = await conectarPagina(PORTA_DEPURACAO, '/principal.html', 30000);
  if (!pagina) throw new Error('a janela não abriu: ' + p.stderr().slice(-2000));
  const janela = {
    p,
    pagina,
    avaliar: (f, arg) => pagina.evaluate(f, arg),
    visivel: (id) => pagina.evaluate((x) => { const e = document.getElementById(x); return !!e && !e.hidden && e.getBoundingClientRect().height > 0; }, id),
    texto: (id) => pagina.evaluate((x) => document.getElementById(x).textContent, id),
    clicar: (id) => pagina.evaluate((x) => document.getElementById(x).click(), id),
    async capturar(nome) {
      if (!capturas) return;
      mkdirSync(capturas, { recursive: true });
      await pagina.screenshot({ path: join(capturas, nome + '.png') });
    },
    // This computer's ID once the window shows it ("" if it never does).
    async id(ms = 20000) {
      const t = await ate(async () => { const x = await janela.texto('meu-id'); return /^\d{3} \d{3} \d{3}$/.test(x) && x; }, ms);
      return t ? t.replace(/ /g, '') : '';
    },
    // Closes the window as a window manager would; then the process must end
    // and every process it started with it. Gives what went wrong, or ''.
    async fechar() {
      pagina.fechar();
      const filhos = descendentes(p.p.pid);
      let pedidas = '';
      try { pedidas = execFileSync(fechador, ['Telvo'], { encoding: 'utf8' }).trim(); } catch (_) { /* none found */ }
      const saiu = await Promise.race([p.saiu, esperaMs(20000).then(() => 'tempo')]);
      if (saiu === 'tempo') await p.parar();
      // The view's helper processes follow their browser within moments.
      await ate(async () => filhos.every((f) => !vivo(f.pid)), 5000);
      const sobras = filhos.filter((f) => vivo(f.pid));
      if (!(Number(pedidas) > 0)) return 'a janela não foi achada para fechar';
      if (saiu === 'tempo') return 'telvo2 não terminou depois de fechar a janela';
      if (sobras.length) return 'processos ficaram depois de fechar a janela: ' + JSON.stringify(sobras);
      return '';
    },
  };
  return janela;
}

// One main window in a fresh profile for `corpo(janela, id, perfil)`, once
// the window shows this computer's ID. On a failure the window's log is
// printed; in the end the window is closed and must take every process it
// started with it.
export async function comJanela(corpo) {
  const perfil = mkdtempSync(join(tmpdir(), 'telvo-principal-perfil-'));
  const janela = await abrirJanela(perfil);
  let falha = null;
  try {
    const id = await janela.id();
    if (!id) throw new Error('o ID não apareceu: ' + janela.p.stderr().slice(-1500));
    await corpo(janela, id, perfil);
  } catch (e) {
    falha = e;
    console.log('telvo2:', janela.p.stderr().slice(-3000));
  } finally {
    const problema = await janela.fechar();
    rmSync(perfil, { recursive: true, force: true });
    if (falha) throw falha;
    if (problema) throw new Error(problema);
  }
}

// Top-level windows of the display, topmost first (xwininfo's order).
export function janelasDeCimaParaBaixo() {
  return execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).split('\n')
    .map((l) => /^\s+0x[0-9a-f]+ "([^"]*)"/.exec(l)).filter(Boolean).map((r) => r[1]);
}
