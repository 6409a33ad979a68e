// Choosing the monitor shown, against the real agent and helper: the screen
// is split into two RandR monitors (left primary, right second) painted in
// two colours; the bar's monitor buttons change what the picture shows, where
// a click lands on the machine, and the map's current monitor.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_MONITORES', {
  nome: 'escolha do monitor contra o agente real dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!m.pronto() ? 'faltam telvo-id/telvo-rele/telvo-agente-teste (TELVO_BUILD), ca-dev ou /usr/bin/chromium'
    : !m.temMesa() ? 'sem DISPLAY, zav-video ou telvo_gravador_x' : ''),
  prazoMs: 300000,
})) {
  const banca = m.montarBancada('telvo-monitores-e2e-');
  const foto = (nome) => join(process.env.TELVO_CAPTURAS || banca.pasta, nome);
  const ESQ = 'C02080', DIR = '2040E0';
  let nav = null, ag = null, grav = null, tela = null, id = '';
  before(async () => {
    grav = m.subirGravador();
    tela = await grav.esperar((l) => l.evento === 'pronto', 5000);
    assert.ok(tela, 'o gravador não abriu: ' + grav.stderr());
    const metade = Math.floor(tela.l / 2);
    grav.p.stdin.write(`monitor TELVO_ESQ 0 0 ${metade} ${tela.a} 1\nmonitor TELVO_DIR ${metade} 0 ${tela.l - metade} ${tela.a} 0\n`);
    const n = () => grav.linhas.filter((x) => x.evento === 'monitores').map((x) => x.n);
    await grav.esperar(() => n().length === 2, 5000);
    assert.ok(n().length === 2 && n()[1] === 2, 'os monitores RandR não entraram: ' + JSON.stringify(n()));
    grav.p.stdin.write(`pintar ${ESQ} ${ESQ}\nretangulo ${metade} 0 ${tela.l - metade} ${tela.a} ${DIR}\n`);
    nav = await pg.abrirNavegadorProduto();
    ({ ag, id } = await m.agenteRegistrado(banca.id.base, m.subirAgenteComMesa));
  });
  after(async () => {
    if (ag) await ag.parar();
    if (nav) await nav.fechar();
    if (grav) { grav.p.stdin.end(); await grav.parar(); }
  });

  const perto = (c, hex) => {
    const alvo = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
    return c && c.every((v, i) => Math.abs(v - alvo[i]) <= 40);
  };
  async function esperarImagem(p, pred, ms = 15000) {
    let img = null;
    for (let i = 0; i < ms / 100; i++, await m.esperaMs(100)) {
      img = await pg.imagem(p, [[0.5, 0.5]]);
      if (pred(img)) return img;
    }
    return img;
  }
  async function escolher(p, valor) {
    await p.click(`#sbMonitores button[value="${valor}"]`);
  }

  test('cada botão de monitor muda a imagem, o mapa e onde o clique cai', async () => {
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(id, banca.id.base, tec, 'mexer', { entrada: true, area: true });
    const p = await nav.abrir({ bilhete: s.bilhete, tec });
    const r = await pg.esperarPagina(p, (x) => x.liberado || x.ponto.includes('mau'), 20000);
    assert.ok(r && r.liberado, 'a sessão não liberou: ' + (r && r.estado) + ' / ' + ag.stderr().slice(-1500));
    const metade = Math.floor(tela.l / 2);

    // The primary (left) monitor first.
    let img = await esperarImagem(p, (i) => i.largura === metade && perto(i.cores[0], ESQ));
    assert.ok(img.largura === metade && img.altura === tela.a && perto(img.cores[0], ESQ),
      'o monitor principal não é o mostrado: ' + JSON.stringify(img));
    let mapa = null;
    for (let i = 0; i < 100 && !(mapa && mapa.lista.length >= 2); i++, await m.esperaMs(100)) {
      mapa = await p.evaluate(() => window.zavMotor.monitores());
    }
    assert.ok(mapa, 'o mapa de monitores não chegou: ' + ag.stderr().slice(-3000));
    const direito = mapa.lista.find((x) => x.x === metade && x.l === tela.l - metade);
    const esquerdo = mapa.lista.find((x) => x.principal);
    assert.ok(direito && esquerdo && mapa.atual === String(esquerdo.n), 'mapa inesperado: ' + JSON.stringify(mapa));
    assert.equal(await p.evaluate(() => document.getElementById('sbMonitores').hidden), false);

    // The right one: its colour, its size, the pressed button; a click on
    // the picture's middle lands in the right monitor's middle.
    await escolher(p, direito.n);
    img = await esperarImagem(p, (i) => perto(i.cores[0], DIR) && i.largura === direito.l);
    assert.ok(perto(img.cores[0], DIR) && img.largura === direito.l, 'a imagem não passou ao monitor 2: ' + JSON.stringify(img));
    for (let i = 0; i < 50 && mapa.atual !== String(direito.n); i++, await m.esperaMs(100)) {
      mapa = await p.evaluate(() => window.zavMotor.monitores());
    }
    assert.equal(mapa.atual, String(direito.n));
    assert.equal(await p.evaluate((n) => document.querySelector(`#sbMonitores button[value="${n}"]`).getAttribute('aria-pressed'), direito.n), 'true');
    // The map: two monitors, the second one current.
    await p.click('#btMonitor');
    assert.equal(await p.evaluate(() => document.getElementById('notaMonitor').textContent),
      mapa.lista.length + ' monitores nesta máquina. Escolha qual ver nos botões da barra.');
    assert.deepEqual(await p.evaluate(() => [...document.querySelectorAll('#mapaMonitores .monitor')]
      .filter((x) => x.classList.contains('atual')).map((x) => x.textContent)), [String(direito.n + 1)]);
    await p.screenshot({ path: foto('monitores-segundo.png') });
    await p.click('#btMonitor');
    const vx = Math.floor(direito.l / 2), vy = Math.floor(tela.a / 2);
    const { cx, cy, esc } = await pg.pontoNoVideo(p, vx, vy);
    const desde = grav.linhas.length;
    await p.mouse.move(cx, cy);
    await m.esperaMs(50);
    await p.mouse.down();
    await p.mouse.up();
    await p.keyboard.type('ok', { delay: 30 });
    await pg.conferirCliqueEDigitacao(grav, desde, { x: direito.x + vx, y: vy, esc }, 'ok');

    // All of them: the whole screen, both colours.
    await escolher(p, 255);
    img = await esperarImagem(p, (i) => i.largura === tela.l);
    assert.equal(img.largura, tela.l, 'a imagem não passou à tela inteira: ' + JSON.stringify(img));
    const ambos = await pg.imagem(p, [[0.25, 0.5], [0.75, 0.5]]);
    assert.ok(perto(ambos.cores[0], ESQ) && perto(ambos.cores[1], DIR), 'cores da tela inteira: ' + JSON.stringify(ambos));
    for (let i = 0; i < 50 && mapa.atual !== 'todos'; i++, await m.esperaMs(100)) {
      mapa = await p.evaluate(() => window.zavMotor.monitores());
    }
    assert.equal(mapa.atual, 'todos');

    await p.evaluate(() => window.zavMotor.encerrar());
    await p.close();
  });
}
