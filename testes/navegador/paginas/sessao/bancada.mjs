// Benchmark of the session page against the real agent (as root, inside a
// network namespace with only loopback; needs $DISPLAY for the agent's
// desktop):
//   unshare -n bash -c 'ip link set lo up && TELVO_BUILD=build node testes/navegador/paginas/sessao/bancada.mjs 5 [--janela]'
// The page runs in headless chromium, or with --janela in telvo2's own window
// (opened with the link on an Xvfb display of its own, read through the
// view's debugging port). Prints, over N sessions: link opened -> first frame
// shown; a screen change
// on the machine (whole screen, and a typing-sized rectangle) -> the change
// painted in the page's video (requestVideoFrameCallback, reading the frame's
// pixel); frames per second while the whole screen changes.
//
// With --rede 20,5,2 (Mbit/s) it measures instead over a slow link: loopback
// shaped with tc's token bucket (tbf) at each rate in turn, one session per
// rate, and per rate: typing-sized changes on a still screen (change ->
// painted, median and p95); then --segundos S (default 60) of the whole
// screen busy (random blocks moving at 30 Hz) with a marker square whose
// colour changes every 500 ms: frames/s shown, the rate the connection panel
// reports, marker change -> painted (median, p95, first and last 10 s, to see
// whether the delay grows), and the agent's adaptation log lines. With
// --capturas DIR the connection panel is opened and photographed the first
// time its "Rede" row shows the link holding the video back, and at the end.
// With --detalhe it also prints the first markers' delays one by one and the
// agent's video and adaptation log lines of the busy part.
//   unshare -n bash -c 'ip link set lo up && TELVO_BUILD=build node testes/navegador/paginas/sessao/bancada.mjs --rede 20,5,2'
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as m from '../agente/mesa.mjs';
import { conectarPagina } from '../cdp.mjs';
import * as pg from './produto.mjs';

const opcao = (nome) => { const i = process.argv.indexOf(nome); return i > 0 ? process.argv[i + 1] : undefined; };
const REDE = opcao('--rede') ? opcao('--rede').split(',').map(Number) : null;
const SEGUNDOS = Number(opcao('--segundos') || 60);
const N = REDE ? REDE.length : Number(process.argv[2] || 5);
const JANELA = process.argv.includes('--janela');
const CAPTURAS = opcao('--capturas');
const DETALHE = process.argv.includes('--detalhe');
const MUDANCAS = 20;

const med = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN; };
const p95 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)] : NaN; };
const linha = (nome, xs, un = 'ms') => console.log(`${nome}: mediana ${med(xs).toFixed(1)} ${un}, p95 ${p95(xs).toFixed(1)} ${un}, ` +
  `min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)} (${xs.length} amostras)`);

// Samples one pixel of every frame the video presents: window.__quadros gets
// [wall-clock ms, r, g, b] per frame.
function amostrar(pagina, fx, fy) {
  return pagina.evaluate(([x, y]) => {
    window.__quadros = [];
    window.__primeiro = window.__primeiro || 0;
    const v = document.getElementById('video');
    const c = document.createElement('canvas');
    c.width = 1; c.height = 1;
    const g = c.getContext('2d', { willReadFrequently: true });
    const laco = (now) => {
      const t = performance.timeOrigin + now;
      if (!window.__primeiro) window.__primeiro = t;
      if (v.videoWidth) {
        g.drawImage(v, Math.floor(x * v.videoWidth), Math.floor(y * v.videoHeight), 1, 1, 0, 0, 1, 1);
        const d = g.getImageData(0, 0, 1, 1).data;
        window.__quadros.push([t, d[0], d[1], d[2]]);
        if (window.__quadros.length > 5000) window.__quadros.splice(0, 1000);
      }
      if (!window.__pararAmostra) v.requestVideoFrameCallback(laco);
    };
    v.requestVideoFrameCallback(laco);
  }, [fx, fy]);
}
const perto = (q, cor) => Math.abs(q[1] - cor[0]) < 40 && Math.abs(q[2] - cor[1]) < 40 && Math.abs(q[3] - cor[2]) < 40;
const rgb = (hex) => [(hex >> 16) & 255, (hex >> 8) & 255, hex & 255];
const hexa = (n) => n.toString(16).padStart(6, '0');

// Paints on the machine and waits for the page to show the colour at the
// sampled pixel: the delay in ms, or NaN after 3 s.
async function mudarEMedir(grav, pagina, comando, cor) {
  const desde = grav.linhas.length;
  grav.escrever(comando);
  const pintado = await grav.esperar((l) => l.evento === 'pintado', 3000, desde);
  if (!pintado) return NaN;
  for (let i = 0; i < 60; i++) {
    const qs = await pagina.evaluate((t) => window.__quadros.filter((q) => q[0] >= t), pintado.t_ms);
    const q = qs.find((x) => perto(x, cor));
    if (q) return q[0] - pintado.t_ms;
    await m.esperaMs(50);
  }
  return NaN;
}

const pasta = mkdtempSync(join(tmpdir(), 'telvo-bancada-sessao-'));
const rele = await m.subirRele();
const id = await m.subirID(pasta);
const grav = m.subirGravador();
const tela = await grav.esperar((l) => l.evento === 'pronto', 5000);
if (!tela) throw new Error('o gravador não abriu (DISPLAY?)');
const ag = m.subirAgenteComMesa(id.base);
const ident = await ag.esperar((l) => l.evento === 'id', 10000);
const nav = JANELA ? null : await pg.abrirNavegadorProduto();
console.log(`tela da máquina ${tela.l}x${tela.a}, ${N} sessões, ${JANELA ? 'na janela do telvo2' : 'no chromium'}`);

// telvo2's window: its own display, this user's device key in a private base.
let janela = null;
if (JANELA) {
  let n = 140;
  while (existsSync(`/tmp/.X11-unix/X${n}`)) n++;
  const x = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await m.esperaMs(100);
  const base = mkdtempSync(join(tmpdir(), 'telvo-bancada-base-'));
  const r = spawnSync(join(m.build, 'testes', 'telvo_chave_dispositivo'), [], { env: { ...process.env, TELVO_PASTA_BASE: base }, encoding: 'utf8' });
  janela = { x, base, display: `:${n}`, spki: r.stdout.trim() };
}
async function abrir(bilhete, tec) {
  if (!JANELA) {
    const pagina = await nav.abrir({ bilhete, tec });
    return { pagina, fechar: () => pagina.close() };
  }
  const p = m.processo(join(m.build, 'programa', 'telvo2', 'telvo2'), ['zav://sessao/' + bilhete], { env: { ...process.env,
    DISPLAY: janela.display, TELVO_PASTA_BASE: janela.base, QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:9341',
    QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns' } });
  const pagina = await conectarPagina(9341, '/index.html');
  if (!pagina) throw new Error('a janela não abriu: ' + p.stderr().slice(-800));
  // The debugging port shows the page as soon as its address is set, before
  // its document has been read.
  for (let k = 0; k < 200 && !(await pagina.evaluate(() => !!document.getElementById('video'))); k++) await m.esperaMs(25);
  return { pagina, fechar: async () => { pagina.fechar(); await p.parar(); } };
}
// The link: every loopback packet through a token bucket of `mbps`. The
// bucket holds 30 ms of the rate (at least 16 KiB) and queues up to 150 ms;
// packets are cut to an Ethernet's 1500 bytes (loopback's own 64 KiB would
// not fit the bucket).
function moldarLink(mbps) {
  spawnSync('tc', ['qdisc', 'del', 'dev', 'lo', 'root'], { stdio: 'ignore' });
  spawnSync('ip', ['link', 'set', 'lo', 'mtu', mbps ? '1500' : '65536'], { stdio: 'ignore' });
  if (!mbps) return;
  const balde = Math.max(16384, Math.round(mbps * 1e6 / 8 * 0.03));
  const r = spawnSync('tc', ['qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', `${mbps}mbit`,
    'burst', String(balde), 'latency', '150ms'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('tc falhou (dentro de unshare -n, como root?): ' + r.stderr);
}

// The connection panel open over the video, photographed.
async function fotografarPainel(pagina, caminho) {
  mkdirSync(CAPTURAS, { recursive: true });
  await pagina.evaluate(() => { if (document.getElementById('painelConexao').hidden) document.getElementById('btConexao').click(); });
  await pagina.screenshot({ path: caminho });
  console.log(`  captura: ${caminho}`);
}

// The browser's jitter buffer for the video so far: how long frames waited
// in it on average, and the delay it aims at now (ms). The page's own
// statistics calls hand over the connection (see armarPc).
async function jitter(pagina) {
  return pagina.evaluate(async () => {
    if (!window.__pc) return 'sem estatísticas';
    let r = 'sem vídeo';
    (await window.__pc.getStats()).forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video' || !s.jitterBufferEmittedCount) return;
      const n = s.jitterBufferEmittedCount;
      r = `espera média ${(s.jitterBufferDelay / n * 1000).toFixed(0)} ms, alvo ${((s.jitterBufferTargetDelay || 0) / n * 1000).toFixed(0)} ms (${n} quadros); ` +
        `${s.pliCount || 0} pedidos de quadro-chave, ${s.nackCount || 0} NACK, ${s.framesDropped || 0} quadros descartados, ${s.packetsLost || 0} pacotes perdidos`;
    });
    return r;
  });
}
const armarPc = (pagina) => pagina.evaluate(() => {
  const original = RTCPeerConnection.prototype.getStats;
  RTCPeerConnection.prototype.getStats = function (...a) { window.__pc = this; return original.apply(this, a); };
});

// One shaped run: typing-sized changes, then S seconds of a busy screen.
async function medirNoLink(mbps, pagina) {
  const cx = Math.floor(tela.l * 0.3), cy = Math.floor(tela.a * 0.3);
  grav.escrever('pintar 303030 303030');
  await m.esperaMs(1500);
  const dig = [];
  for (let k = 0; k < MUDANCAS; k++) {
    const cor = k % 2 ? 0x20c040 : 0xe0e0e0;
    dig.push(await mudarEMedir(grav, pagina, `retangulo ${cx - 6} ${cy - 10} 12 20 ${hexa(cor)}`, rgb(cor)));
    await m.esperaMs(150);
  }
  const jitterDigitacao = await jitter(pagina);
  const logAntes = ag.stderr().length;
  const cores = [0xc0a020, 0x2040c0];
  const marcas = [];  // [t of the change, colour]
  const paineis = [];
  const inicio = Date.now();
  let n = 0, corAtual = -1, proximoPainel = inicio + 2000, fotografado = false;
  while (Date.now() - inicio < SEGUNDOS * 1000) {
    const c = cores[Math.floor((Date.now() - inicio) / 500) % 2];
    const desde = grav.linhas.length;
    grav.escrever(`ruido ${n++} ${hexa(c)}`);
    if (c !== corAtual) {
      const p = await grav.esperar((l) => l.evento === 'pintado', 3000, desde);
      if (p) marcas.push([p.t_ms, c]);
      corAtual = c;
    }
    if (Date.now() >= proximoPainel) {
      proximoPainel += 2000;
      paineis.push(await pagina.evaluate(() => ['cxFps', 'cxMbps', 'cxRede'].map((id) => document.getElementById(id)?.textContent)));
      if (CAPTURAS && !fotografado && /limitada/.test(paineis.at(-1)[2] || '')) {
        fotografado = true;
        await fotografarPainel(pagina, `${CAPTURAS}/rede-${mbps}-${tela.l}x${tela.a}-limitada.png`);
      }
    }
    await m.esperaMs(33);
  }
  const fim = Date.now();
  if (CAPTURAS) await fotografarPainel(pagina, `${CAPTURAS}/rede-${mbps}-${tela.l}x${tela.a}-fim.png`);
  const quadros = await pagina.evaluate(() => window.__quadros.slice());
  // Each marker change -> the first frame showing its colour before the next change.
  const atrasos = marcas.map(([t, cor], i) => {
    const ate = i + 1 < marcas.length ? marcas[i + 1][0] : fim;
    const q = quadros.find((x) => x[0] >= t && x[0] < ate + 3000 && perto(x, rgb(cor)));
    return q ? q[0] - t : NaN;
  });
  const vistos = atrasos.filter(Number.isFinite);
  const mostrados = quadros.filter((q) => q[0] >= inicio + 2000 && q[0] <= fim).length;
  const janela = (a, b) => atrasos.filter((x, i) => Number.isFinite(x) && marcas[i][0] - inicio >= a && marcas[i][0] - inicio < b);
  grav.escrever('pintar 303030 303030');
  console.log(`\n== ${mbps} Mbit/s, tela ${tela.l}x${tela.a} ==`);
  linha('  digitação -> pintada', dig.filter(Number.isFinite));
  console.log(`  jitter buffer do navegador após a digitação: ${jitterDigitacao}; no fim: ${await jitter(pagina)}`);
  console.log(`  tela inteira mudando (${SEGUNDOS} s): ${(mostrados / ((fim - inicio - 2000) / 1000)).toFixed(1)} quadros/s mostrados`);
  linha('  marca -> pintada', vistos);
  const [a, b] = [janela(0, 10000), janela((SEGUNDOS - 10) * 1000, SEGUNDOS * 1000)];
  console.log(`  atraso nos primeiros 10 s: mediana ${med(a).toFixed(1)} ms; nos últimos 10 s: mediana ${med(b).toFixed(1)} ms, p95 ${p95(b).toFixed(1)} ms`);
  console.log(`  marcas não vistas: ${atrasos.length - vistos.length} de ${atrasos.length}`);
  const taxas = paineis.map((p) => parseFloat(p[1])).filter(Number.isFinite);
  console.log(`  painel (a cada 2 s, q/s · taxa): ${paineis.map((p) => `${p[0]}·${p[1]}`).join(', ')}`);
  const redes = [...new Set(paineis.map((p) => p[2]))];
  console.log(`  linha "Rede" do painel: ${redes.join(' | ')}`);
  if (taxas.length) console.log(`  taxa no painel: mediana ${med(taxas).toFixed(2)} Mbit/s, máx ${Math.max(...taxas).toFixed(2)}`);
  const linhasAgente = ag.stderr().slice(logAntes).split('\n');
  const rede = linhasAgente.filter((l) => /rede: /.test(l)).map((l) => l.replace(/^.*estrada: /, ''));
  console.log(`  adaptação do agente (${rede.length} mudanças): ${rede.slice(0, 6).join(' | ')}${rede.length > 6 ? ' | … | ' + rede.at(-1) : ''}`);
  if (DETALHE) {
    console.log(`  primeiras marcas (s desde o início: ms): ${marcas.slice(0, 16).map(([t], i) => `${((t - inicio) / 1000).toFixed(1)}: ${atrasos[i].toFixed(0)}`).join(', ')}`);
    console.log(linhasAgente.filter((l) => /rede: |video: |quadro-chave|keyframe/i.test(l)).map((l) => '    ' + l).join('\n'));
  }
}

const primeiro = [], inteira = [], digitacao = [], fps = [];
try {
  for (let i = 0; i < N; i++) {
    if (REDE) moldarLink(REDE[i]);
    const tec = JANELA ? { spki: janela.spki } : m.parDeChaves();
    const s = await m.pedirSessao(ident.id, id.base, tec);
    const t0 = Date.now();
    const { pagina, fechar } = await abrir(s.bilhete, tec);
    await amostrar(pagina, 0.3, 0.3);  // away from the pointer, drawn at the centre
    if (REDE) await armarPc(pagina);
    const r = await pg.esperarPagina(pagina, (x) => x.liberado, 20000);
    if (!r) throw new Error('a sessão não liberou: ' + JSON.stringify(await pg.lerPagina(pagina)));
    let t1 = 0;
    for (let k = 0; k < 100 && !t1; k++, await m.esperaMs(20)) t1 = await pagina.evaluate(() => window.__primeiro);
    primeiro.push(t1 - t0);
    await m.esperaMs(1000);
    if (REDE) {
      await medirNoLink(REDE[i], pagina);
      const n = ag.linhas.filter((l) => l.evento === 'fim').length;
      await pagina.evaluate(() => { window.__pararAmostra = true; window.zavMotor.encerrar(); });
      await fechar();
      for (let w = 0; w < 100 && ag.linhas.filter((l) => l.evento === 'fim').length <= n; w++) await m.esperaMs(100);
      moldarLink(0);
      continue;
    }

    // Whole screen, then a typing-sized rectangle at the sampled point.
    for (let k = 0; k < MUDANCAS; k++) {
      const cor = k % 2 ? 0x2040c0 : 0xc0a020;
      inteira.push(await mudarEMedir(grav, pagina, `pintar ${hexa(cor)} ${hexa(cor)}`, rgb(cor)));
      await m.esperaMs(150);
    }
    const cx = Math.floor(tela.l * 0.3), cy = Math.floor(tela.a * 0.3);
    for (let k = 0; k < MUDANCAS; k++) {
      const cor = k % 2 ? 0x20c040 : 0xe0e0e0;
      digitacao.push(await mudarEMedir(grav, pagina, `retangulo ${cx - 6} ${cy - 10} 12 20 ${hexa(cor)}`, rgb(cor)));
      await m.esperaMs(150);
    }

    // Frames per second while the whole screen changes at 30 Hz for 4 s.
    const inicio = Date.now();
    let k = 0;
    while (Date.now() - inicio < 4000) {
      grav.escrever(`pintar ${k % 2 ? '303030' : 'd0d0d0'} ${k % 2 ? 'd0d0d0' : '303030'}`);
      k++;
      await m.esperaMs(33);
    }
    const quadros = await pagina.evaluate(([a, b]) => window.__quadros.filter((q) => q[0] >= a && q[0] <= b).length, [inicio + 1000, inicio + 4000]);
    fps.push(quadros / 3);
    const n = ag.linhas.filter((l) => l.evento === 'fim').length;
    await pagina.evaluate(() => { window.__pararAmostra = true; window.zavMotor.encerrar(); });
    await fechar();
    for (let w = 0; w < 100 && ag.linhas.filter((l) => l.evento === 'fim').length <= n; w++) await m.esperaMs(100);
  }
  linha('link aberto -> primeiro quadro', primeiro);
  if (!REDE) {
    linha('tela inteira muda -> pintada na página', inteira.filter(Number.isFinite));
    linha('mudança do tamanho de digitação -> pintada na página', digitacao.filter(Number.isFinite));
    linha('quadros/s com a tela inteira mudando', fps, 'q/s');
    const perdidas = inteira.concat(digitacao).filter((x) => !Number.isFinite(x)).length;
    if (perdidas) console.log(`mudanças não vistas em 3 s: ${perdidas}`);
  }
} finally {
  if (REDE) moldarLink(0);
  if (nav) await nav.fechar();
  if (janela) { janela.x.kill(); rmSync(janela.base, { recursive: true, force: true }); }
  await ag.parar();
  grav.p.stdin.end();
  await grav.parar();
  await id.parar();
  await rele.parar();
  rmSync(pasta, { recursive: true, force: true });
}
