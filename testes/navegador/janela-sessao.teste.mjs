// The session window itself: telvo2 opened with a session link, in a real
// Qt window on an X display of its own, against the real ID server, relay and
// agent (whose desktop is another X display with a recording client). The
// page is read through the view's remote debugging port; the technician's
// click and typing are real X input into the window.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';
import * as jx from './paginas/sessao/janela_x.mjs';

const bin = { telvo2: jx.telvo2, chave: jx.chaveDispositivo };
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

  test('telvo2 com o link: espera, código igual, tela da máquina, clique e digitação chegam; recusa', async () => {
    const telas = await jx.montarTelas('telvo-janela-base-');
    const { tela, base, grav, telaDaMaquina } = telas;
    let ag = null, j = null;
    try {
      const disp = { publica: telas.spki };
      ag = m.subirAgenteComMesa(banca.id.base, ['--aceite', 'aceitar', '--aceite-ms', '3000']);
      const ident = await ag.esperar((l) => l.evento === 'id', 10000);
      assert.ok(ident, 'o agente não registrou: ' + ag.stderr());

      const s = await m.pedirSessao(ident.id, banca.id.base, { spki: disp.publica });
      j = await jx.abrirJanela('zav://sessao/' + s.bilhete, tela.display, base, PORTA_DEPURACAO);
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
      const { x: gx, y: gy } = jx.geometria(tela.display);
      jx.xdotool(tela.display, 'mousemove', String(Math.round(gx + cx)), String(Math.round(gy + cy)));
      await m.esperaMs(100);
      jx.xdotool(tela.display, 'click', '1');
      await m.esperaMs(200);
      jx.xdotool(tela.display, 'type', '--delay', '40', 'telvo');
      await pg.conferirCliqueEDigitacao(grav, desde, { x, y, esc }, 'telvo');

      // The bar with real clicks: full screen through the shell, the bar
      // hiding by itself and coming back with the mouse at the top, the
      // connection panel, and the capture (the view refuses downloads).
      const janelaX = () => jx.geometria(tela.display);
      const clicarX = (id) => jx.clicar(pagina, tela.display, id);
      const antes = janelaX();
      await clicarX('btTelaCheia');
      let cheia = antes;
      for (let i = 0; i < 30 && cheia.l === antes.l && cheia.a === antes.a; i++) { await m.esperaMs(100); cheia = janelaX(); }
      assert.deepEqual([cheia.l, cheia.a], [1280, 800], 'a janela não ficou em tela cheia: ' + JSON.stringify([antes, cheia]));
      jx.xdotool(tela.display, 'mousemove', '640', '500');
      await m.esperaMs(400);
      await pagina.screenshot({ path: foto('janela-tela-cheia.png') });
      const escondida = () => pagina.evaluate(() => document.getElementById('barra').classList.contains('escondida'));
      await m.esperaMs(2200);
      assert.equal(await escondida(), true, 'a barra não se escondeu na tela cheia');
      await pagina.screenshot({ path: foto('janela-tela-cheia-escondida.png') });
      jx.xdotool(tela.display, 'mousemove', '640', '8');
      await m.esperaMs(400);
      assert.equal(await escondida(), false, 'a barra não voltou com o mouse no alto');
      await clicarX('btConexao');
      await m.esperaMs(300);
      await pagina.screenshot({ path: foto('janela-conexao.png') });
      await clicarX('btConexao');
      // The capture is saved by the shell in the pictures folder, as a PNG.
      await clicarX('btCaptura');
      const pasta = join(base, 'Pictures');
      let capturas = [];
      for (let i = 0; i < 50 && !capturas.length; i++, await m.esperaMs(100)) {
        capturas = existsSync(pasta) ? readdirSync(pasta).filter((f) => /^captura-.*\.png$/.test(f)) : [];
      }
      assert.equal(capturas.length, 1, 'a captura não foi salva em ' + pasta);
      assert.deepEqual([...readFileSync(join(pasta, capturas[0])).subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10]);
      assert.equal(await pagina.evaluate(() => document.getElementById('aviso').textContent),
        'Captura salva na pasta Imagens deste computador.');
      await clicarX('btTelaCheia');
      await m.esperaMs(500);
      const depois = janelaX();
      assert.ok(depois.l < 1280 || depois.a < 800, 'a janela não saiu da tela cheia: ' + JSON.stringify(depois));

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
      j = await jx.abrirJanela('zav://sessao/' + s2.bilhete, tela.display, base, PORTA_DEPURACAO);
      const recusa = await pg.esperarPagina(j.pagina, (x) => x.ponto.includes('mau'), 20000);
      assert.ok(recusa, 'a recusa não apareceu');
      assert.equal(recusa.estado, 'A pessoa recusou o acesso');
      await j.pagina.screenshot({ path: foto('janela-recusada.png') });
    } finally {
      if (j) { j.pagina.fechar(); await j.janela.parar(); }
      if (ag) await ag.parar();
      await telas.fechar();
    }
  });
}
