// Benchmark of dialling by ID in the real dial window (as root, inside a
// network namespace with only loopback; needs $DISPLAY for the agent's
// desktop and the window, and a build of the distributable edition):
//   unshare -n bash -c 'ip link set lo up && TELVO_BUILD=build-dist node testes/navegador/paginas/discar/bancada.mjs 7'
// Each run starts telvo2 --sessao-discar against the agent with its desktop
// (consent given at once) and prints, over N runs: dial (the dial window's
// page starts asking for the ticket) -> first frame shown in the page's
// video; and the same from the process start (window start-up included).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as m from '../agente/mesa.mjs';
import { conectarPagina } from '../cdp.mjs';

const N = Number(process.argv[2] || 5);
const PORTA = 9338;
const med = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN; };
const linha = (nome, xs) => console.log(`${nome}: mediana ${med(xs).toFixed(0)} ms, min ${Math.min(...xs).toFixed(0)}, ` +
  `max ${Math.max(...xs).toFixed(0)} (${xs.length} amostras)`);

const pasta = mkdtempSync(join(tmpdir(), 'telvo-discar-bancada-'));
const perfil = mkdtempSync(join(tmpdir(), 'telvo-discar-bancada-perfil-'));
const rele = await m.subirRele();
const id = await m.subirID(pasta, { porta: 47444, discagens_por_minuto: 1000 });
const ag = m.subirAgenteComMesa(id.base, ['--distribuivel', '--politica', 'aceite', '--aceite', 'aceitar', '--pode-mexer']);
const ident = await ag.esperar((l) => l.evento === 'id', 10000);
const telvo2 = join(m.build, 'programa', 'telvo2', 'telvo2');
const doDiscar = [], doProcesso = [];
try {
  if (!ident) throw new Error('o agente não registrou: ' + ag.stderr());
  for (let i = 0; i < N; i++) {
    const fins = ag.linhas.filter((l) => l.evento === 'fim').length;
    const t0 = Date.now();
    const p = m.processo(telvo2, ['--sessao-discar', ident.id, '1'], { env: { ...process.env, TELVO_PASTA_BASE: perfil,
      QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:' + PORTA,
      QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns' } });
    const pagina = await conectarPagina(PORTA, '/index.html', 30000);
    if (!pagina) throw new Error('a janela não abriu: ' + p.stderr().slice(-1500));
    // Wall-clock time of the page's start and of the first frame presented.
    const medir = () => pagina.evaluate(() => new Promise((res) => {
      const ate = performance.now() + 20000;
      const olhar = () => {
        const v = document.getElementById('video');
        if (v && v.videoWidth > 0) return v.requestVideoFrameCallback((now) => res({ inicio: performance.timeOrigin, quadro: performance.timeOrigin + now }));
        if (performance.now() > ate) return res(null);
        setTimeout(olhar, 5);
      };
      olhar();
    }));
    // The view may still replace its first document while we attach.
    let r = null;
    for (let t = 0; t < 3; t++) {
      try { r = await medir(); break; } catch (e) { if (!/context was destroyed/.test(e.message)) throw e; }
    }
    pagina.fechar();
    await p.parar();
    if (r) {
      doDiscar.push(r.quadro - r.inicio);
      doProcesso.push(r.quadro - t0);
    } else {
      console.log(`rodada ${i + 1}: sem quadro em 20 s`);
    }
    // The agent takes the next dial once this session has ended.
    const ate = Date.now() + 10000;
    while (ag.linhas.filter((l) => l.evento === 'fim').length <= fins && Date.now() < ate) await m.esperaMs(100);
  }
  linha('discar -> primeiro quadro', doDiscar);
  linha('processo aberto -> primeiro quadro', doProcesso);
} finally {
  await ag.parar();
  await id.parar();
  await rele.parar();
  rmSync(pasta, { recursive: true, force: true });
  rmSync(perfil, { recursive: true, force: true, maxRetries: 5 });
}
