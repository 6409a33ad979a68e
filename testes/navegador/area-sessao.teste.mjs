// The clipboard between the technician's window and the machine, for real:
// telvo2's session window on one X display, the agent on another, both
// clipboards read and written with xclip. Text each way, a file each way
// (whole, by checksum), a cancelled pull that leaves nothing, and the
// refusals: the bar's switch off, a ticket without the clipboard, a
// view-only session.
//
// Displays: the agent's is $DISPLAY; the technician's is
// $TELVO_TELA_TECNICO when set, else a new Xvfb.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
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
const PORTA_DEPURACAO = 9341;
const temXclip = () => spawnSync('xclip', ['-version'], { encoding: 'utf8' }).status === 0;

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_AREA_SESSAO', {
  nome: 'área de transferência: janela da sessão e agente reais, sob Xvfb, dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!m.pronto() || !m.temMesa() ? 'faltam os servidores, o agente, DISPLAY, zav-video ou o gravador'
    : !existsSync(bin.telvo2) || !existsSync(bin.chave) ? 'faltam telvo2 ou telvo_chave_dispositivo'
      : !temXclip() ? 'falta xclip' : ''),
  prazoMs: 600000,
})) {
  const banca = m.montarBancada('telvo-area-sessao-');
  const foto = (nome) => join(process.env.TELVO_CAPTURAS || banca.pasta, nome);
  const maquina = process.env.DISPLAY;
  const sha = (b) => createHash('sha256').update(b).digest('hex');

  function subirTela() {
    if (process.env.TELVO_TELA_TECNICO) return { display: process.env.TELVO_TELA_TECNICO, pronta: async () => {}, p: null };
    let n = 140;
    while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
    const p = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    return { p, display: `:${n}`, pronta: async () => { for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${n}`); i++) await m.esperaMs(100); } };
  }
  const xdotool = (display, ...args) => spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });

  // xclip owning a display's clipboard until another program takes it.
  const donos = [];
  function copiar(display, conteudo, tipo) {
    const p = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet', ...(tipo ? ['-t', tipo] : [])],
      { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
    p.stdin.end(conteudo);
    donos.push(p);
    return p;
  }
  // What a program pasting on that display gets (null when refused).
  function colar(display, tipo, ms = 60000) {
    return new Promise((res) => {
      const p = spawn('xclip', ['-selection', 'clipboard', '-o', ...(tipo ? ['-t', tipo] : [])],
        { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
      const partes = [];
      p.stdout.on('data', (d) => partes.push(d));
      const prazo = setTimeout(() => p.kill('SIGKILL'), ms);
      p.on('exit', (c) => { clearTimeout(prazo); res(c === 0 ? Buffer.concat(partes).toString('utf8') : null); });
    });
  }
  async function esperarColar(display, esperado, ms = 8000) {
    let visto = null;
    for (const ate = Date.now() + ms; Date.now() < ate; await m.esperaMs(150)) {
      visto = await colar(display, null, 2000);
      if (visto === esperado) return visto;
    }
    return visto;
  }
  const caminhoDe = (lista) => decodeURIComponent(lista.trim().split(/\r?\n/)[0].replace(/^file:\/\//, ''));
  const arquivosEm = (pasta) => (existsSync(pasta)
    ? readdirSync(pasta, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => e.name) : []);

  test('texto e arquivos nos dois sentidos, cópia cancelada, e as recusas', async () => {
    const tela = subirTela();
    const base = mkdtempSync(join(tmpdir(), 'telvo-area-base-'));
    const runAgente = join(base, 'run-agente'), runTec = join(base, 'run-tecnico');
    mkdirSync(runAgente, { mode: 0o700 });
    mkdirSync(runTec, { mode: 0o700 });
    let ag = null, j = null;
    const janelas = [];
    try {
      await tela.pronta();
      const chave = spawnSync(bin.chave, [], { env: { ...process.env, TELVO_PASTA_BASE: base }, encoding: 'utf8' });
      assert.equal(chave.status, 0, chave.stderr);
      const disp = { publica: chave.stdout.trim() };
      const antes = process.env.XDG_RUNTIME_DIR;
      process.env.XDG_RUNTIME_DIR = runAgente;
      ag = m.subirAgenteComMesa(banca.id.base, ['--aceite', 'aceitar', '--aceite-ms', '3000']);
      if (antes === undefined) delete process.env.XDG_RUNTIME_DIR; else process.env.XDG_RUNTIME_DIR = antes;
      const ident = await ag.esperar((l) => l.evento === 'id', 10000);
      assert.ok(ident, 'o agente não registrou: ' + ag.stderr());

      async function sessao(modo, pode) {
        const s = await m.pedirSessao(ident.id, banca.id.base, { spki: disp.publica }, modo, pode);
        const janela = m.processo(bin.telvo2, ['zav://sessao/' + s.bilhete], { env: { ...process.env, DISPLAY: tela.display,
          TELVO_PASTA_BASE: base, XDG_RUNTIME_DIR: runTec,
          QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns',
          QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${PORTA_DEPURACAO}` } });
        janelas.push(janela);
        const pagina = await conectarPagina(PORTA_DEPURACAO, '/index.html');
        assert.ok(pagina, 'a página da sessão não apareceu: ' + janela.stderr().slice(-800));
        const r = await pg.esperarPagina(pagina, (x) => x.liberado, 30000);
        assert.ok(r, 'a janela não liberou: ' + ag.stderr().slice(-1500) + janela.stderr().slice(-1500));
        // The technician's clipboard is read while the window has the focus.
        for (let i = 0; i < 30 && !(await pagina.evaluate(() => document.hasFocus())); i++) {
          const geo = xdotool(tela.display, 'search', '--onlyvisible', '--name', 'Telvo', 'getwindowgeometry', '--shell').stdout;
          const v = (k) => Number(new RegExp(k + '=(-?\\d+)').exec(geo)[1]);
          xdotool(tela.display, 'mousemove', String(v('X') + 20), String(v('Y') + Math.floor(v('HEIGHT') / 2)));
          xdotool(tela.display, 'click', '1');
          await m.esperaMs(200);
        }
        assert.ok(await pagina.evaluate(() => document.hasFocus()), 'a janela não ficou com o foco');
        await m.esperaMs(1200);  // the first read only takes the baseline
        return { janela, pagina };
      }
      async function fecharSessao() {
        const fins = ag.linhas.filter((l) => l.evento === 'fim').length;
        j.pagina.fechar();
        await j.janela.parar();
        j = null;
        for (let i = 0; i < 150 && ag.linhas.filter((l) => l.evento === 'fim').length <= fins; i++) await m.esperaMs(100);
      }

      j = await sessao('mexer', { entrada: true, area: true, arquivos: true });
      const { pagina } = j;

      // Text, each way.
      copiar(tela.display, 'do técnico: ção ✓');
      const diag = () => pagina.evaluate(() => JSON.stringify({ sessao: window.zavCasca.sessao, pode: window.zavMotor.pode(),
        foco: document.hasFocus(), desligada: window.__zavAreaDesligada, area: !!window.zavAreaSessao }));
      assert.equal(await esperarColar(maquina, 'do técnico: ção ✓'), 'do técnico: ção ✓', 'o texto não chegou à máquina: ' +
        await diag() + ' ' + ag.stderr().slice(-1500) + j.janela.stderr().slice(-1500));
      copiar(maquina, 'da máquina: olá ✓');
      assert.equal(await esperarColar(tela.display, 'da máquina: olá ✓'), 'da máquina: olá ✓', 'o texto não chegou ao técnico');
      // Nothing echoes back: the technician's clipboard still holds the machine's text a moment later.
      await m.esperaMs(1500);
      assert.equal(await colar(maquina, null, 2000), 'da máquina: olá ✓');

      // A file copied on the technician's side, pasted on the machine.
      const origem = mkdtempSync(join(tmpdir(), 'telvo-area-origem-'));
      const dados = randomBytes(3 * 1024 * 1024 + 17);
      writeFileSync(join(origem, 'relatório final.bin'), dados);
      copiar(tela.display, 'file://' + encodeURI(join(origem, 'relatório final.bin')) + '\n', 'text/uri-list');
      await m.esperaMs(1500);  // the page offers it to the machine
      const lista = await colar(maquina, 'text/uri-list', 60000);
      assert.ok(lista, 'a máquina não colou o arquivo: ' + ag.stderr().slice(-1500));
      const chegou = caminhoDe(lista);
      assert.ok(chegou.startsWith(runAgente + '/telvo-area-'), chegou);
      assert.ok(chegou.endsWith('/relatório final.bin'), chegou);
      assert.equal(sha(readFileSync(chegou)), sha(dados));
      const pastaAgente = chegou.slice(0, chegou.indexOf('/', runAgente.length + 1));
      assert.equal(spawnSync('stat', ['-c', '%a', pastaAgente], { encoding: 'utf8' }).stdout.trim(), '700');
      await pagina.screenshot({ path: foto('area-copiado-para-maquina.png') });

      // A file copied on the machine, pasted on the technician's side.
      await pagina.evaluate(() => {
        const c = window.zavCasca, original = c.pedir;
        window.__areaDiag = [];
        c.pedir = (tipo, dados, ms) => {
          const p = original(tipo, dados, ms);
          if (tipo === 'area' && dados.acao !== 'ler') {
            const d = JSON.stringify(dados).slice(0, 200);
            p.then(() => window.__areaDiag.push('ok ' + d), (e) => window.__areaDiag.push('erro ' + e.message + ' ' + d));
          }
          return p;
        };
        c.aoEvento((ev) => window.__areaDiag.push('evento ' + JSON.stringify(ev)));
      });
      const daMaquina = randomBytes(2 * 1024 * 1024 + 5);
      writeFileSync(join(origem, 'foto da máquina.jpg'), daMaquina);
      copiar(maquina, 'file://' + encodeURI(join(origem, 'foto da máquina.jpg')) + '\r\n', 'text/uri-list');
      let listaTec = null;
      for (let i = 0; i < 20 && !(listaTec && caminhoDe(listaTec).startsWith(runTec)); i++) {
        await m.esperaMs(500);
        listaTec = await colar(tela.display, 'text/uri-list', 60000);
      }
      assert.ok(listaTec, 'o técnico não colou o arquivo da máquina: ' + await pagina.evaluate(() => JSON.stringify(window.__areaDiag)) +
        ag.stderr().slice(-800) + j.janela.stderr().slice(-800));
      const chegouTec = caminhoDe(listaTec);
      assert.ok(chegouTec.startsWith(runTec + '/telvo-area-'), chegouTec);
      assert.equal(sha(readFileSync(chegouTec)), sha(daMaquina));
      await pagina.screenshot({ path: foto('area-copiado-da-maquina.png') });

      // A large file pulled by the machine and cancelled on the card: the
      // paste is refused and nothing of it stays on the machine.
      const grande = randomBytes(40 * 1024 * 1024);
      writeFileSync(join(origem, 'grande.bin'), grande);
      copiar(tela.display, 'file://' + join(origem, 'grande.bin') + '\n', 'text/uri-list');
      await m.esperaMs(1500);
      const colando = colar(maquina, 'text/uri-list', 60000);
      let pct = 0;
      for (let i = 0; i < 100 && !(pct > 0); i++) {
        await m.esperaMs(100);
        pct = await pagina.evaluate(() => { const c = document.getElementById('areaCartao'); const b = document.getElementById('areaProgresso');
          return !c.hidden && !b.hidden && !document.getElementById('areaCancelar').hidden ? b.value + 0.5 : 0; });
      }
      assert.ok(pct > 0, 'o cartão de progresso não apareceu');
      await pagina.screenshot({ path: foto('area-progresso.png') });
      await pagina.evaluate(() => document.getElementById('areaCancelar').click());
      assert.equal(await colando, null, 'a colagem cancelada não foi recusada');
      const sobrou = arquivosEm(pastaAgente).filter((n) => n !== 'relatório final.bin');
      assert.deepEqual(sobrou, [], 'a cópia cancelada deixou arquivos: ' + sobrou.join(', '));
      assert.equal(await pagina.evaluate(() => document.getElementById('areaTitulo').textContent), 'Cópia para a máquina cancelada');

      // The bar's switch off: nothing crosses either way.
      await pagina.evaluate(() => document.getElementById('btArea').click());
      assert.equal(await pagina.evaluate(() => window.__zavAreaDesligada), true);
      copiar(tela.display, 'com o botão desligado');
      copiar(maquina, 'da máquina, desligado');
      await m.esperaMs(2500);
      assert.equal(await colar(maquina, null, 2000), 'da máquina, desligado');
      assert.equal(await colar(tela.display, null, 2000), 'com o botão desligado');
      // Switched back on, what was copied meanwhile is not sent.
      await pagina.evaluate(() => document.getElementById('btArea').click());
      await m.esperaMs(2000);
      assert.equal(await colar(maquina, null, 2000), 'da máquina, desligado');

      await fecharSessao();
      // The session's folders go with it, on both sides.
      // The session's folder goes with it on the machine; the window, ended
      // here by a signal, leaves its folder to the next one that makes one.
      for (let i = 0; i < 50 && existsSync(pastaAgente); i++) await m.esperaMs(100);
      assert.equal(existsSync(pastaAgente), false, 'a pasta da área ficou na máquina');
      const daArea = () => readdirSync(runTec).filter((n) => n.startsWith('telvo-area-'));
      assert.equal(daArea().length, 1);
      const bench = spawnSync(join(m.build, 'testes', 'telvo_area_bench'), ['1'], { env: { ...process.env, XDG_RUNTIME_DIR: runTec }, encoding: 'utf8' });
      assert.equal(bench.status, 0, bench.stderr);
      assert.deepEqual(daArea(), [], 'a pasta abandonada não foi varrida');

      // A ticket without the clipboard, then a view-only session: nothing crosses.
      for (const [modo, pode] of [['mexer', { entrada: true, arquivos: true }], ['ver', { area: true, arquivos: true }]]) {
        j = await sessao(modo, pode);
        copiar(tela.display, `técnico ${modo} ${JSON.stringify(pode)}`);
        copiar(maquina, `máquina ${modo}`);
        await m.esperaMs(2500);
        assert.equal(await colar(maquina, null, 2000), `máquina ${modo}`, `texto passou para a máquina (${modo})`);
        assert.equal(await colar(tela.display, null, 2000), `técnico ${modo} ${JSON.stringify(pode)}`, `texto passou para o técnico (${modo})`);
        await fecharSessao();
      }
      rmSync(origem, { recursive: true, force: true });
    } finally {
      for (const p of donos) p.kill();
      if (j) { j.pagina.fechar(); await j.janela.parar(); }
      if (ag) await ag.parar();
      if (tela.p) tela.p.kill();
      rmSync(base, { recursive: true, force: true });
    }
  });
}
