// Recording a session in telvo2's real window: the record button opens the
// save dialog in the videos folder, the machine is told, 30 s of the live
// session go to a WebM file (0600) that GStreamer plays back to the end
// with the machine's screen size; a cancelled dialog records nothing.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';
import * as jx from './paginas/sessao/janela_x.mjs';

const bin = {
  chave: jx.chaveDispositivo,
  conferir: join(m.build, 'testes', 'telvo_conferir_webm'),
  foto: join(m.build, 'testes', 'telvo_foto_x'),
};
const PORTA_DEPURACAO = 9341;
const TITULO = 'Salvar a gravação da sessão';
const SEGUNDOS = 30;

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_GRAVACAO', {
  nome: 'gravação da sessão na janela do telvo2, sob Xvfb, dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!m.pronto() || !m.temMesa() ? 'faltam os servidores, o agente, DISPLAY, zav-video ou o gravador'
    : ![jx.telvo2, ...Object.values(bin)].every(existsSync) ? 'faltam telvo2, telvo_chave_dispositivo, telvo_conferir_webm ou telvo_foto_x' : ''),
  prazoMs: 600000,
})) {
  const banca = m.montarBancada('telvo-gravacao-');
  const foto = (nome) => join(process.env.TELVO_CAPTURAS || banca.pasta, nome);

  async function esperarDialogo(display, sim = true) {
    for (let i = 0; i < 100; i++) {
      const achou = jx.xdotool(display, 'search', '--onlyvisible', '--name', TITULO).stdout.trim() !== '';
      if (achou === sim) return true;
      await m.esperaMs(100);
    }
    return false;
  }

  test('gravar 30 s da sessão: diálogo, aviso na máquina, arquivo WebM que toca; cancelar não grava', async () => {
    const telas = await jx.montarTelas('telvo-gravacao-base-');
    const { tela, base, grav, telaDaMaquina } = telas;
    let ag = null, j = null;
    try {
      ag = m.subirAgenteComMesa(banca.id.base, ['--aceite', 'aceitar', '--aceite-ms', '500']);
      const ident = await ag.esperar((l) => l.evento === 'id', 10000);
      assert.ok(ident, 'o agente não registrou: ' + ag.stderr());
      const s = await m.pedirSessao(ident.id, banca.id.base, { spki: telas.spki });
      j = await jx.abrirJanela('zav://sessao/' + s.bilhete, tela.display, base, PORTA_DEPURACAO);
      const { pagina } = j;
      const r = await pg.esperarPagina(pagina, (x) => x.liberado, 25000);
      assert.ok(r, 'a janela não liberou: ' + JSON.stringify(await pg.lerPagina(pagina)) + j.janela.stderr().slice(-800));
      for (let i = 0; i < 100 && !(await pg.imagem(pagina)).largura; i++) await m.esperaMs(100);
      const gravando = () => ag.linhas.filter((l) => l.evento === 'gravando');
      const pasta = join(base, 'Videos');
      const webms = () => (existsSync(pasta) ? readdirSync(pasta).filter((f) => f.endsWith('.webm')) : []);

      // Cancelled: nothing told, nothing written.
      await jx.clicar(pagina, tela.display, 'btGravar');
      assert.ok(await esperarDialogo(tela.display), 'o diálogo de salvar não abriu');
      await m.esperaMs(500);
      spawnSync(bin.foto, [tela.display, foto('gravacao-dialogo.png')]);
      jx.xdotool(tela.display, 'key', 'Escape');
      assert.ok(await esperarDialogo(tela.display, false), 'o diálogo não fechou');
      await m.esperaMs(500);
      assert.equal(gravando().length, 0);
      assert.deepEqual(webms(), []);
      assert.equal(await pagina.evaluate(() => document.getElementById('sbGravando').hidden), true);

      // Accepted with the suggested name, in the videos folder.
      await jx.clicar(pagina, tela.display, 'btGravar');
      assert.ok(await esperarDialogo(tela.display), 'o diálogo de salvar não abriu de novo');
      await m.esperaMs(300);
      jx.xdotool(tela.display, 'key', 'Return');
      const ligou = await ag.esperar((l) => l.evento === 'gravando' && l.sim === true, 10000);
      assert.ok(ligou, 'a máquina não soube da gravação: ' + ag.stderr().slice(-800));
      const inicio = Date.now();
      // The machine's screen changes while recording.
      const pintando = (async () => {
        for (let n = 0; Date.now() - inicio < SEGUNDOS * 1000; n++) {
          grav.p.stdin.write(`retangulo ${(n * 37) % 600} ${(n * 23) % 400} 120 90 ${['ff0000', '00ff00', '0000ff'][n % 3]}\n`);
          await m.esperaMs(100);
        }
      })();
      assert.equal(webms().length, 1);
      const nome = webms()[0];
      assert.match(nome, /^sessao-[A-Za-z0-9._-]+-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}\.webm$/);
      assert.equal(statSync(join(pasta, nome)).mode & 0o777, 0o600);
      await m.esperaMs(1500);
      const barra = await pagina.evaluate(() => ({ visivel: !document.getElementById('sbGravando').hidden,
        texto: document.getElementById('sbGravando').textContent, aviso: document.getElementById('aviso').textContent }));
      assert.equal(barra.visivel, true);
      assert.match(barra.texto, /^● gravando 00:0\d$/);
      assert.equal(barra.aviso, 'Gravando: a pessoa na máquina vê o aviso.');
      await pagina.screenshot({ path: foto('gravacao-gravando.png') });

      await pintando;
      await jx.clicar(pagina, tela.display, 'btGravar');
      const desligou = await ag.esperar((l) => l.evento === 'gravando' && l.sim === false, 10000);
      assert.ok(desligou, 'a máquina não soube do fim da gravação');
      let salvo = '';
      for (let i = 0; i < 100 && !salvo.startsWith('Gravação salva'); i++, await m.esperaMs(100)) {
        salvo = await pagina.evaluate(() => document.getElementById('aviso').textContent);
      }
      assert.equal(salvo, `Gravação salva neste computador: ${nome}.`);
      assert.equal(await pagina.evaluate(() => document.getElementById('sbGravando').hidden), true);
      await pagina.screenshot({ path: foto('gravacao-salva.png') });

      // Played back by GStreamer to the end.
      if (process.env.TELVO_CAPTURAS) copyFileSync(join(pasta, nome), foto('gravacao.webm'));
      const c = spawnSync(bin.conferir, [join(pasta, nome)], { encoding: 'utf8' });
      assert.equal(c.status, 0, c.stdout + c.stderr);
      const v = JSON.parse(c.stdout.trim());
      console.log('gravação: ' + c.stdout.trim());
      assert.deepEqual([v.largura, v.altura], [telaDaMaquina.l, telaDaMaquina.a]);
      assert.ok(v.duracao_ms >= (SEGUNDOS - 2) * 1000 && v.duracao_ms <= (SEGUNDOS + 3) * 1000, 'duração ' + v.duracao_ms);
      assert.ok(v.quadros >= SEGUNDOS * 3, 'quadros ' + v.quadros);
      assert.match(v.codec, /^video\/x-vp[89]$/);

      // A name typed without an extension gets ".webm"; ending the session
      // while recording tells the machine and leaves a playable file.
      await jx.clicar(pagina, tela.display, 'btGravar');
      assert.ok(await esperarDialogo(tela.display), 'o diálogo de salvar não abriu pela terceira vez');
      await m.esperaMs(300);
      jx.xdotool(tela.display, 'key', 'ctrl+a');
      jx.xdotool(tela.display, 'type', '--delay', '30', 'segunda');
      jx.xdotool(tela.display, 'key', 'Return');
      assert.ok(await ag.esperar((l) => l.evento === 'gravando' && l.sim === true && gravando().length === 3, 10000));
      for (let n = 0; n < 40; n++) {
        grav.p.stdin.write(`retangulo ${(n * 41) % 600} ${(n * 29) % 400} 100 80 ${['ffff00', '00ffff'][n % 2]}\n`);
        await m.esperaMs(100);
      }
      await jx.clicar(pagina, tela.display, 'btEncerrar');
      await jx.clicar(pagina, tela.display, 'confSim');
      assert.ok(await ag.esperar((l) => l.evento === 'gravando' && l.sim === false && gravando().length === 4, 10000),
        'encerrar não avisou o fim da gravação');
      await m.esperaMs(1500);
      const c2 = spawnSync(bin.conferir, [join(pasta, 'segunda.webm')], { encoding: 'utf8' });
      assert.equal(c2.status, 0, c2.stdout + c2.stderr);
      const v2 = JSON.parse(c2.stdout.trim());
      assert.ok(v2.duracao_ms >= 2000 && v2.quadros >= 6, c2.stdout);
    } finally {
      if (j) { j.pagina.fechar(); await j.janela.parar(); }
      if (ag) await ag.parar();
      await telas.fechar();
    }
  });
}
