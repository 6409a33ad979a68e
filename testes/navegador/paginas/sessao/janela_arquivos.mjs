// The file window in telvo2's own session window against the real agent: one
// file up and one file down through the window's buttons, with checksums, and
// a screenshot of each state for a person to look at (the times include the
// screenshots taken meanwhile). As root, inside a
// network namespace with only loopback, with $DISPLAY for the agent's desktop
// and TELVO_JANELA_DISPLAY for telvo2's window (an Xvfb of its own):
//   unshare -n bash -c 'ip link set lo up && TELVO_BUILD=build TELVO_JANELA_DISPLAY=:84 \
//     node testes/navegador/paginas/sessao/janela_arquivos.mjs /tmp/capturas'
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as m from '../agente/mesa.mjs';
import { conectarPagina } from '../cdp.mjs';
import * as pg from './produto.mjs';

const capturas = process.argv[2] || mkdtempSync(join(tmpdir(), 'telvo-janela-arquivos-'));
const display = process.env.TELVO_JANELA_DISPLAY;
if (!display) throw new Error('falta TELVO_JANELA_DISPLAY (um Xvfb para a janela do telvo2)');
mkdirSync(capturas, { recursive: true });
const sha = (f) => createHash('sha256').update(readFileSync(f)).digest('hex');
const MB = Number(process.env.TELVO_ARQ_MB || 8);

const pasta = mkdtempSync(join(tmpdir(), 'telvo-janela-arquivos-'));
const rele = await m.subirRele();
const id = await m.subirID(pasta);
const aqui = join(pasta, 'tecnico');
const la = join(pasta, 'maquina');
mkdirSync(aqui);
mkdirSync(la);
writeFileSync(join(aqui, 'sobe.bin'), randomBytes(MB << 20));
writeFileSync(join(la, 'desce.bin'), randomBytes(MB << 20));
const base = mkdtempSync(join(tmpdir(), 'telvo-janela-base-'));
const chave = spawnSync(join(m.build, 'testes', 'telvo_chave_dispositivo'), [], { env: { ...process.env, TELVO_PASTA_BASE: base }, encoding: 'utf8' });
const ag = m.subirAgenteComMesa(id.base, ['--aceite', 'aceitar']);
let janela = null, pagina = null;
try {
  const l = await ag.esperar((x) => x.evento === 'id', 10000);
  if (!l) throw new Error('o agente não registrou: ' + ag.stderr());
  const s = await m.pedirSessao(l.id, id.base, { spki: JSON.parse(chave.stdout).publica }, 'mexer', { entrada: true, area: true, arquivos: true });
  janela = m.processo(join(m.build, 'programa', 'telvo2', 'telvo2'), ['zav://sessao/' + s.bilhete], { env: { ...process.env,
    DISPLAY: display, TELVO_PASTA_BASE: base, QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:9351',
    QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns' } });
  pagina = await conectarPagina(9351, '/index.html');
  if (!pagina) throw new Error('a janela não abriu: ' + janela.stderr().slice(-800));
  const r = await pg.esperarPagina(pagina, (x) => x.liberado, 30000);
  if (!r) throw new Error('a sessão não liberou: ' + JSON.stringify(await pg.lerPagina(pagina)));
  const foto = async (nome) => { await m.esperaMs(300); await pagina.screenshot({ path: join(capturas, nome + '.png') }); };
  const esperar = async (f, arg, ms = 60000) => {
    const ate = Date.now() + ms;
    for (;;) {
      const v = await pagina.evaluate(f, arg);
      if (v) return v;
      if (Date.now() > ate) throw new Error('tempo esgotado: ' + f);
      await m.esperaMs(100);
    }
  };

  // Opens the window, then each side's folder by typing its path.
  await esperar(() => window.zavArquivosSessao && window.zavArquivosSessao.pronto());
  await pagina.evaluate(() => window.zavArquivosSessao.abrir());
  await esperar(() => document.querySelector('#arqLocal .arq-caminho').value !== '');
  await foto('1-aberta');
  for (const [lado, pasta] of [['arqLocal', aqui], ['arqRemoto', la]]) {
    await pagina.evaluate(([l, p]) => {
      const c = document.querySelector(`#${l} .arq-caminho`);
      c.value = p;
      c.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    }, [lado, pasta]);
    await esperar(([l, p]) => document.querySelector(`#${l} .arq-caminho`).value === p &&
      document.querySelectorAll(`#${l} .arq-item`).length > 1, [lado, pasta]);
  }
  await foto('2-pastas');

  // Up: select sobe.bin on this computer and press "Enviar →".
  const clicarItem = (l, nome) => pagina.evaluate(([l, n]) => {
    const li = [...document.querySelectorAll(`#${l} .arq-item`)].find((e) => e.querySelector('.arq-nome').textContent === n);
    li.click();
    document.querySelector(`#${l} .arq-transferir`).click();
  }, [l, nome]);
  const estados = () => pagina.evaluate(() => [...document.querySelectorAll('#arqFila .arq-tarefa')].map((t) => t.querySelector('.arq-estado').textContent));
  let t0 = Date.now();
  await clicarItem('arqLocal', 'sobe.bin');
  await esperar(() => [...document.querySelectorAll('#arqFila .arq-estado')].some((e) => e.textContent !== 'na fila'));
  await foto('3-subindo');
  await esperar(() => { const e = [...document.querySelectorAll('#arqFila .arq-estado')]; return e.length && !/transferindo|na fila|%/.test(e[e.length - 1].textContent); });
  console.log(`subida de ${MB} MB em ${((Date.now() - t0) / 1000).toFixed(1)} s:`, (await estados()).join(' | '), sha(join(aqui, 'sobe.bin')) === sha(join(la, 'sobe.bin')) ? 'SHA-256 igual' : 'SHA-256 DIFERENTE');
  await foto('4-subiu');

  // Down: select desce.bin on the machine and press "← Receber".
  t0 = Date.now();
  await clicarItem('arqRemoto', 'desce.bin');
  await esperar(() => document.querySelectorAll('#arqFila .arq-tarefa').length === 2);
  await foto('5-descendo');
  await esperar(() => { const e = [...document.querySelectorAll('#arqFila .arq-estado')]; return e.length === 2 && !/transferindo|na fila|%/.test(e[1].textContent); });
  console.log(`descida de ${MB} MB em ${((Date.now() - t0) / 1000).toFixed(1)} s:`, (await estados()).join(' | '), sha(join(la, 'desce.bin')) === sha(join(aqui, 'desce.bin')) ? 'SHA-256 igual' : 'SHA-256 DIFERENTE');
  await foto('6-desceu');

  // Sending the same file again: the machine already has it.
  await clicarItem('arqLocal', 'sobe.bin');
  await m.esperaMs(1500);
  await foto('7-ja-existe');
  console.log('capturas em', capturas);
} finally {
  if (pagina) pagina.fechar();
  if (janela) await janela.parar();
  await ag.parar();
  await id.parar();
  await rele.parar();
  rmSync(pasta, { recursive: true, force: true });
  rmSync(base, { recursive: true, force: true });
}
