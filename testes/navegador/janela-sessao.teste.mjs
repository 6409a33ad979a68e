// The session window itself: telvo2 opened with a session link, in a real
// Qt window on an X display of its own, against the real ID server, relay and
// agent (whose desktop is another X display with a recording client). The
// page is read through the view's remote debugging port; the technician's
// click and typing are real X input into the window.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';
import { conectarPagina } from './paginas/cdp.mjs';

const bin = {
  telvo2: join(m.build, 'programa', 'telvo2', 'telvo2'),
  chave: join(m.build, 'testes', 'telvo_chave_dispositivo'),
};
const PORTA_DEPURACAO = 9339;

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_JANELA_SESSAO', {
  nome: 'janela da sessão: telvo2 com o link, sob Xvfb, dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!m.pronto() || !m.temMesa() ? 'faltam os servidores, o agente, DISPLAY, zav-video ou o gravador'
    : !existsSync(bin.telvo2) || !existsSync(bin.chave) ? 'faltam telvo2 ou telvo_chave_dispositivo' : ''),
  prazoMs: 600000,
})) {
  const banca = m.montarBancada('telvo-janela-sessao-');
  // Screenshots go to $TELVO_CAPTURAS when set (kept), else the bench's folder.
  const foto = (nome) => join(process.env.TELVO_CAPTURAS || banca.pasta, nome);

  // An X display for the technician's window, apart from the agent's desktop.
  function subirTela() {
    let n = 120;
    while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
    const p = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    return { p, display: `:${n}`, pronta: async () => { for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await m.esperaMs(100); } };
  }
  const xdotool = (display, ...args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });

  // telvo2 with the link; resolves with the process and its page. Inside
  // the namespace only loopback exists: the view gathers it and shows its
  // address to the agent (whose ICE cannot resolve the engine's hidden
  // .local names).
  async function abrirJanela(link, display, base) {
    const janela = m.processo(bin.telvo2, [link], { env: { ...process.env, DISPLAY: display, TELVO_PASTA_BASE: base,
      QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${PORTA_DEPURACAO}` } });
    const pagina = await conectarPagina(PORTA_DEPURACAO, '/index.html');
    assert.ok(pagina, 'a página da sessão não apareceu: ' + janela.stderr().slice(-800));
    return { janela, pagina };
  }

  test('telvo2 com o link: espera, código igual, tela da máquina, clique e digitação chegam; recusa', async () => {
    const tela = subirTela();
    const base = mkdtempSync(join(tmpdir(), 'telvo-janela-base-'));
    const grav = m.subirGravador();
    let ag = null, j = null;
    try {
      await tela.pronta();
      const telaDaMaquina = await grav.esperar((l) => l.evento === 'pronto', 5000);
      assert.ok(telaDaMaquina, 'o gravador não abriu: ' + grav.stderr());
      const chave = spawnSync(bin.chave, [], { env: { ...process.env, TELVO_PASTA_BASE: base }, encoding: 'utf8' });
      assert.equal(chave.status, 0, chave.stderr);
      const disp = { publica: chave.stdout.trim() };
      ag = m.subirAgenteComMesa(banca.id.base, ['--aceite', 'aceitar', '--aceite-ms', '3000']);
      const ident = await ag.esperar((l) => l.evento === 'id', 10000);
      assert.ok(ident, 'o agente não registrou: ' + ag.stderr());

      const s = await m.pedirSessao(ident.id, banca.id.base, { spki: disp.publica });
      j = await abrirJanela('zav://sessao/' + s.bilhete, tela.display, base);
      const { pagina } = j;

      // Waiting for the person, with the code the agent asks about.
      const perg = await ag.esperar((l) => l.evento === 'aceite', 20000);
      assert.ok(perg, 'o agente não perguntou: ' + JSON.stringify(await pg.lerPagina(pagina)) + '\n' + ag.stderr().slice(-1500) +
        j.janela.stderr().slice(-1500));
      const espera = await pg.esperarPagina(pagina, (x) => x.caixa && x.caixa.codigo, 5000);
      assert.ok(espera, 'a janela não mostrou a espera');
      assert.equal(espera.caixa.codigo.replace(' ', ''), perg.codigo);
      await pagina.screenshot({ path: foto('janela-aguardando.png') });

      // Released: the code on both sides, the machine's desktop in the window.
      const r = await pg.esperarPagina(pagina, (x) => x.liberado, 15000);
      assert.ok(r, 'a janela não liberou: ' + JSON.stringify(await pg.lerPagina(pagina)));
      assert.equal(r.codigo, perg.codigo);
      assert.equal(r.estado, 'conectado');
      assert.equal(r.maquina, JSON.parse(Buffer.from(s.bilhete.split('.')[0], 'base64url')).maquina);
      let img = null;
      for (let i = 0; i < 100; i++) {
        img = await pg.imagem(pagina, [[0.1, 0.1], [0.4, 0.6]]);
        if (img.largura && img.cores[1][1] > 150 && img.cores[0][0] > 150) break;
        await m.esperaMs(100);
      }
      assert.deepEqual([img.largura, img.altura], [telaDaMaquina.l, telaDaMaquina.a]);
      await m.esperaMs(500);
      await pagina.screenshot({ path: foto('janela-conectada.png') });

      // A real click on the window at a pixel of the machine's screen, then
      // a typed word.
      const desde = grav.linhas.length;
      const x = Math.floor(telaDaMaquina.l / 4), y = Math.floor(telaDaMaquina.a * 3 / 4);
      const { cx, cy, esc } = await pg.pontoNoVideo(pagina, x, y);
      const geo = xdotool(tela.display, 'search', '--onlyvisible', '--name', 'Telvo', 'getwindowgeometry', '--shell').stdout;
      const gx = Number(/X=(-?\d+)/.exec(geo)[1]), gy = Number(/Y=(-?\d+)/.exec(geo)[1]);
      xdotool(tela.display, 'mousemove', String(Math.round(gx + cx)), String(Math.round(gy + cy)));
      await m.esperaMs(100);
      xdotool(tela.display, 'click', '1');
      await m.esperaMs(200);
      xdotool(tela.display, 'type', '--delay', '40', 'telvo');
      await pg.conferirCliqueEDigitacao(grav, desde, { x, y, esc }, 'telvo');

      // Closing the window ends the session at the machine.
      const fins = ag.linhas.filter((l) => l.evento === 'fim').length;
      j.pagina.fechar();
      await j.janela.parar();
      j = null;
      for (let i = 0; i < 150 && ag.linhas.filter((l) => l.evento === 'fim').length <= fins; i++) await m.esperaMs(100);
      assert.ok(ag.linhas.filter((l) => l.evento === 'fim').length > fins, 'fechar a janela não encerrou a sessão');
      // The machine was new to this computer: its key is pinned now.
      const registro = readdirSync(base, { recursive: true }).filter((f) => String(f).endsWith('maquinas.json'));
      assert.equal(registro.length, 1, 'a identidade da máquina não foi fixada');
      await ag.parar();

      // The person refuses: the window says so.
      ag = m.subirAgente(banca.id.base, ['--aceite', 'recusar']);
      const id2 = await ag.esperar((l) => l.evento === 'id', 10000);
      const s2 = await m.pedirSessao(id2.id, banca.id.base, { spki: disp.publica });
      j = await abrirJanela('zav://sessao/' + s2.bilhete, tela.display, base);
      const recusa = await pg.esperarPagina(j.pagina, (x) => x.ponto.includes('mau'), 20000);
      assert.ok(recusa, 'a recusa não apareceu');
      assert.equal(recusa.estado, 'A pessoa recusou o acesso');
      await j.pagina.screenshot({ path: foto('janela-recusada.png') });
    } finally {
      if (j) { j.pagina.fechar(); await j.janela.parar(); }
      if (ag) await ag.parar();
      grav.p.stdin.end();
      await grav.parar();
      tela.p.kill();
      rmSync(base, { recursive: true, force: true });
    }
  });
}
