// The relay-only session (version-1 ticket) in telvo2's real window, through
// the real telvo-rele with version-1 tickets enabled. The machine end is a
// stand-in (telvo_maquina_v1) that sends a real X screen as JPEG tiles or VP8
// frames and records the input it receives. In "mexer" the clicks and typing
// reach it, not while the bar's switch is off; in "ver" nothing is sent; the
// machine's clipboard text reaches this computer only through the gates.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test, before, after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as jx from './paginas/sessao/janela_x.mjs';

const bin = {
  rele: join(m.build, 'servidores', 'rele', 'telvo-rele'),
  maquina: join(m.build, 'testes', 'telvo_maquina_v1'),
  gravador: join(m.build, 'testes', 'telvo_gravador_x'),
};
const ca = join(m.build, 'ca-dev');
const PORTA_DEPURACAO = 9343;

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_RELE_V1', {
  nome: 'sessão pelo relé (bilhete v1) na janela do telvo2, sob Xvfb, dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!process.env.DISPLAY ? 'falta DISPLAY' : ![jx.telvo2, ...Object.values(bin)].every(existsSync)
    ? 'faltam telvo2, telvo-rele, telvo_maquina_v1 ou telvo_gravador_x' : ''),
  prazoMs: 600000,
})) {
  const b = { pasta: null, rele: null };
  before(async () => {
    b.pasta = mkdtempSync(join(tmpdir(), 'telvo-rele-v1-'));
    const cfg = join(b.pasta, 'rele.json');
    writeFileSync(cfg, JSON.stringify({ ouvir: '127.0.0.1:47443', cert: join(ca, 'servidor.pem'),
      chave: join(ca, 'servidor.key'), aceitar_bilhete_v1: true }));
    b.rele = m.processo(bin.rele, ['--config', cfg]);
    assert.ok(await b.rele.esperar((l) => /^ouvindo em/.test(l.texto || ''), 10000), 'telvo-rele não subiu: ' + b.rele.stderr());
  });
  after(async () => {
    if (b.rele) await b.rele.parar();
    rmSync(b.pasta, { recursive: true, force: true });
  });
  const foto = (nome) => join(process.env.TELVO_CAPTURAS || b.pasta, nome);

  // The canvas's colours at fractions of the picture.
  const cores = (pagina, pontos) => pagina.evaluate((pts) => {
    const c = document.getElementById('tela');
    if (!c || !c.width) return null;
    const ctx = c.getContext('2d');
    return { l: c.width, a: c.height, cores: pts.map(([x, y]) => [...ctx.getImageData(Math.floor(x * c.width), Math.floor(y * c.height), 1, 1).data].slice(0, 3)) };
  }, pontos);
  const perto = (cor, alvo) => cor.every((v, i) => Math.abs(v - alvo[i]) < 40);

  // A point of the machine's screen on the window's display.
  async function pontoNaTela(pagina, display, nx, ny) {
    const q = await pagina.evaluate(() => {
      const c = document.getElementById('tela'), r = c.getBoundingClientRect();
      const e = Math.min(r.width / c.width, r.height / c.height);
      return { x0: r.left + (r.width - c.width * e) / 2, y0: r.top + (r.height - c.height * e) / 2, w: c.width * e, h: c.height * e };
    });
    const w = jx.geometria(display);
    return [Math.round(w.x + q.x0 + nx * q.w), Math.round(w.y + q.y0 + ny * q.h)];
  }
  async function clicarETeclar(pagina, display, nx, ny) {
    const [x, y] = await pontoNaTela(pagina, display, nx, ny);
    jx.xdotool(display, 'mousemove', String(x), String(y));
    await m.esperaMs(100);
    jx.xdotool(display, 'click', '1');
    await m.esperaMs(200);
    jx.xdotool(display, 'type', '--delay', '40', 'ok');
    await m.esperaMs(600);
  }
  const xclip = (display) => spawnSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 3000 }).stdout || '';

  async function sessao(tela, base, args) {
    const maq = m.processo(bin.maquina, ['--rele', m.RELE, '--display', process.env.DISPLAY, ...args]);
    const bil = await maq.esperar((l) => l.evento === 'bilhete', 15000);
    assert.ok(bil, 'o substituto da máquina não entrou no relé: ' + maq.stderr() + JSON.stringify(maq.linhas));
    const j = await jx.abrirJanela('zav://sessao/' + bil.bilhete, tela.display, base, PORTA_DEPURACAO);
    return { maq, bil, ...j };
  }
  async function esperarImagem(pagina, fundo, marca) {
    let r = null;
    for (let i = 0; i < 150; i++) {
      r = await cores(pagina, [[0.05, 0.05], [0.5, 0.5]]);
      if (r && perto(r.cores[0], fundo) && perto(r.cores[1], marca)) return r;
      await m.esperaMs(100);
    }
    return r;
  }

  test('bilhete v1 pelo telvo-rele: ladrilhos e VP8 na tela, entrada só em "mexer" com a chave ligada, área com as travas', async () => {
    const tela = jx.subirTela();
    const base = mkdtempSync(join(tmpdir(), 'telvo-rele-v1-base-'));
    const grav = m.processo(bin.gravador, []);
    let s = null;
    const fim = async () => { if (s) { s.pagina.fechar(); await s.janela.parar(); s.maq.p.stdin.end(); await s.maq.parar(); s = null; } };
    try {
      await tela.pronta();
      const mesa = await grav.esperar((l) => l.evento === 'pronto', 5000);
      assert.ok(mesa, 'o gravador não abriu: ' + grav.stderr());
      grav.p.stdin.write('pintar 2060a0 f0c020\n');
      await grav.esperar((l) => l.evento === 'pintado', 5000);

      // 1. "mexer", JPEG tiles.
      s = await sessao(tela, base, ['--formato', 'ladrilhos', '--modo', 'mexer', '--area-permitida']);
      const img = await esperarImagem(s.pagina, [0x20, 0x60, 0xa0], [0xf0, 0xc0, 0x20]);
      assert.ok(img && perto(img.cores[1], [0xf0, 0xc0, 0x20]), 'a tela da máquina não apareceu: ' + JSON.stringify(img) +
        JSON.stringify(await s.pagina.evaluate(() => document.getElementById('estado').textContent)) + s.janela.stderr().slice(-800));
      assert.deepEqual([img.l, img.a], [s.bil.larg, s.bil.alt]);
      const estado = await s.pagina.evaluate(() => ({ estado: document.getElementById('estado').textContent,
        semE2E: !document.getElementById('semE2E').hidden, codec: document.getElementById('cxCodec').textContent }));
      assert.equal(estado.estado, 'conectado (mexer)');
      assert.equal(estado.semE2E, true);
      await m.esperaMs(1200);
      assert.equal(await s.pagina.evaluate(() => document.getElementById('cxCodec').textContent), 'ladrilhos');
      await s.pagina.screenshot({ path: foto('rele-v1-ladrilhos.png') });

      const entradas = () => s.maq.linhas.filter((l) => l.evento === 'entrada');
      await clicarETeclar(s.pagina, tela.display, 0.25, 0.75);
      const e1 = entradas();
      const clique = e1.find((l) => l.tipo === 'clicar');
      assert.ok(clique, 'o clique não chegou: ' + JSON.stringify(e1));
      const c = JSON.parse(clique.corpo);
      assert.ok(Math.abs(c.nx - 0.25) < 0.02 && Math.abs(c.ny - 0.75) < 0.02 && c.botao === 'esquerdo' && c.aperta === true, clique.corpo);
      const teclas = e1.filter((l) => l.tipo === 'tecla').map((l) => JSON.parse(l.corpo)).filter((t) => t.aperta).map((t) => t.tecla);
      assert.deepEqual(teclas, [79, 75]);

      // The bar's switch off: nothing goes.
      await jx.clicar(s.pagina, tela.display, 'btTeclado');
      const antes = entradas().length;
      await clicarETeclar(s.pagina, tela.display, 0.5, 0.5);
      assert.equal(entradas().length, antes, 'entrada com a chave desligada: ' + JSON.stringify(entradas().slice(antes)));
      await jx.clicar(s.pagina, tela.display, 'btTeclado');

      // The machine's clipboard: written here with the switch on, not with it off.
      s.maq.p.stdin.write('area texto da máquina v1\n');
      let area = '';
      for (let i = 0; i < 30 && area !== 'texto da máquina v1'; i++, await m.esperaMs(100)) area = xclip(tela.display);
      assert.equal(area, 'texto da máquina v1');
      await jx.clicar(s.pagina, tela.display, 'btArea');
      s.maq.p.stdin.write('area não deve passar\n');
      await m.esperaMs(1500);
      assert.equal(xclip(tela.display), 'texto da máquina v1');
      await fim();

      // 2. "ver", VP8 frames: the picture, and nothing sent back.
      grav.p.stdin.write('pintar 208040 e04080\n');
      await grav.esperar((l) => l.evento === 'pintado' && grav.linhas.filter((x) => x.evento === 'pintado').length >= 2, 5000);
      s = await sessao(tela, base, ['--formato', 'vp8', '--modo', 'ver', '--area-permitida']);
      const img2 = await esperarImagem(s.pagina, [0x20, 0x80, 0x40], [0xe0, 0x40, 0x80]);
      assert.ok(img2 && perto(img2.cores[1], [0xe0, 0x40, 0x80]), 'o vídeo VP8 não apareceu: ' + JSON.stringify(img2));
      await m.esperaMs(1200);
      assert.equal(await s.pagina.evaluate(() => document.getElementById('cxCodec').textContent), 'VP8');
      await s.pagina.screenshot({ path: foto('rele-v1-vp8-ver.png') });
      await clicarETeclar(s.pagina, tela.display, 0.3, 0.3);
      s.maq.p.stdin.write('area não passa em ver\n');
      await m.esperaMs(1000);
      assert.deepEqual(entradas(), [], 'entrada numa sessão de ver');
      assert.notEqual(xclip(tela.display), 'não passa em ver');
    } finally {
      await fim();
      grav.p.stdin.end();
      await grav.parar();
      tela.p.kill();
      rmSync(base, { recursive: true, force: true });
    }
  });
}
