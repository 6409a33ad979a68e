// telvo2's real session window on an X display of its own, read through the
// view's remote debugging port and driven with real X input (xdotool).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as m from '../agente/mesa.mjs';
import { conectarPagina } from '../cdp.mjs';

export const telvo2 = join(m.build, 'programa', 'telvo2', 'telvo2');
export const chaveDispositivo = join(m.build, 'testes', 'telvo_chave_dispositivo');

// An X display for the technician's window, apart from the machine's
// desktop: $TELVO_TELA_JANELA when given (already running), else a new Xvfb.
export function subirTela() {
  if (process.env.TELVO_TELA_JANELA) {
    return { p: { kill() {} }, display: process.env.TELVO_TELA_JANELA, pronta: async () => {} };
  }
  let n = 120;
  while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
  const p = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  return { p, display: `:${n}`, pronta: async () => { for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await m.esperaMs(100); } };
}

export const xdotool = (display, ...args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });

// telvo2 with the link; inside the namespace only loopback exists, so the
// view gathers it and shows its address to the agent.
export async function abrirJanela(link, display, base, porta, extras = {}) {
  const janela = m.processo(telvo2, [link], { env: { ...process.env, DISPLAY: display, TELVO_PASTA_BASE: base,
    QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${porta}`, ...extras } });
  const pagina = await conectarPagina(porta, '/index.html');
  assert.ok(pagina, 'a página da sessão não apareceu: ' + janela.stderr().slice(-800));
  return { janela, pagina };
}

// The window's geometry on its display.
export function geometria(display, nome = 'Telvo') {
  const g = xdotool(display, 'search', '--onlyvisible', '--name', nome, 'getwindowgeometry', '--shell').stdout;
  const v = (k) => Number(new RegExp(k + '=(-?\\d+)').exec(g)[1]);
  return { x: v('X'), y: v('Y'), l: v('WIDTH'), a: v('HEIGHT') };
}

// A real click at the middle of a page element.
export async function clicar(pagina, display, id) {
  const q = await pagina.evaluate((i) => { const r = document.getElementById(i).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }, id);
  const w = geometria(display);
  xdotool(display, 'mousemove', String(Math.round(w.x + q[0])), String(Math.round(w.y + q[1])));
  await m.esperaMs(80);
  xdotool(display, 'click', '1');
  await m.esperaMs(300);
}

// The technician's display, the machine's desktop with the recording
// client (telaDaMaquina: its {l, a}), a fresh profile folder (base) and this
// computer's device key in it (spki). `fechar` undoes it all.
export async function montarTelas(prefixo) {
  const tela = subirTela();
  const base = mkdtempSync(join(tmpdir(), prefixo));
  const grav = m.subirGravador();
  const fechar = async () => {
    grav.p.stdin.end();
    await grav.parar();
    tela.p.kill();
    rmSync(base, { recursive: true, force: true });
  };
  await tela.pronta();
  const telaDaMaquina = await grav.esperar((l) => l.evento === 'pronto', 5000);
  const chave = telaDaMaquina && spawnSync(chaveDispositivo, [], { env: { ...process.env, TELVO_PASTA_BASE: base }, encoding: 'utf8' });
  if (!telaDaMaquina || chave.status !== 0) {
    await fechar();
    assert.fail(!telaDaMaquina ? 'o gravador não abriu: ' + grav.stderr() : chave.stderr);
  }
  return { tela, base, grav, telaDaMaquina, spki: chave.stdout.trim(), fechar };
}
