// The file window in telvo2's own session window against the real agent,
// through the window's buttons: a folder tree each way (nested folders, an
// empty file, an empty folder, names with spaces and accents), one file of
// TELVO_ARQ_MB MB each way (8 by default) with its MB/s beside `cat` of the
// same file, a cancel mid-way each way, and sending a file the machine
// already has, two refusals with their texts, and the window refused in a
// view-only session and without the files permission. Everything is checked
// by structure and SHA-256; a screenshot
// of each state goes to the folder given (or a temporary one) for a person
// to look at. During each big transfer the resident memory of the agent and
// of telvo2's process tree is read every 250 ms and printed (start, peak,
// end): with TELVO_ARQ_MB=1024 that is the memory benchmark.
// As root, inside a network namespace with only loopback, with $DISPLAY for
// the agent's desktop and TELVO_JANELA_DISPLAY for telvo2's window (an Xvfb
// of its own):
//   unshare -n bash -c 'ip link set lo up && TELVO_BUILD=build TELVO_JANELA_DISPLAY=:84 \
//     node testes/navegador/paginas/sessao/janela_arquivos.mjs /tmp/capturas'
// Ends with status 1 and the reason when anything differs.
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, createReadStream, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync,
  statSync, writeFileSync, writeSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import * as m from '../agente/mesa.mjs';
import { conectarPagina } from '../cdp.mjs';
import * as pg from './produto.mjs';

const capturas = process.argv[2] || mkdtempSync(join(tmpdir(), 'telvo-janela-arquivos-'));
const display = process.env.TELVO_JANELA_DISPLAY;
if (!display) throw new Error('falta TELVO_JANELA_DISPLAY (um Xvfb para a janela do telvo2)');
mkdirSync(capturas, { recursive: true });
const MB = Number(process.env.TELVO_ARQ_MB || 8);

const sha = (f) => new Promise((res, rej) => {
  const h = createHash('sha256');
  createReadStream(f).on('data', (d) => h.update(d)).on('end', () => res(h.digest('hex'))).on('error', rej);
});
// A folder as sorted [relative path, 'pasta' | SHA-256] pairs.
async function arvore(raiz, rel = '') {
  const saida = [];
  for (const d of readdirSync(join(raiz, rel), { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const r = rel ? rel + '/' + d.name : d.name;
    if (d.isDirectory()) saida.push([r, 'pasta'], ...await arvore(raiz, r));
    else saida.push([r, await sha(join(raiz, r))]);
  }
  return saida;
}
function aleatorio(f, mb) {
  const fd = openSync(f, 'w');
  for (let i = 0; i < mb; i++) writeSync(fd, randomBytes(1 << 20));
  closeSync(fd);
}
function conferir(ok, texto) {
  if (!ok) throw new Error(texto);
}
// Everything whose name marks an unfinished reception, anywhere below `raiz`.
const parciais = (raiz) => readdirSync(raiz, { recursive: true }).filter((n) => /(^|\/)\.zav-parcial-/.test(n));

// Resident memory (MB) and CPU time used so far (s) of processes and all
// their descendants.
function lerArvore(raizes) {
  const stat = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try { stat.set(Number(d), readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ')); } catch (_) { /* ended */ }
  }
  let kb = 0, tiques = 0;
  for (const [p, c] of stat) {
    let q = p;
    while (q && !raizes.includes(q)) q = Number(stat.get(q)?.[1]);
    if (!q) continue;
    tiques += Number(c[11]) + Number(c[12]);
    try { kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'))[1]); } catch (_) { /* ended */ }
  }
  return { mb: kb / 1024, cpu: tiques / 100 };
}
// Samples each named tree every 250 ms while `f` runs: memory at the start,
// the peak and the end, and the CPU seconds it used meanwhile.
async function medirMemoria(arvores, f) {
  const r = {};
  const ler = () => {
    for (const [n, raizes] of Object.entries(arvores)) {
      const v = lerArvore(raizes);
      if (!r[n]) r[n] = { ini: v.mb, pico: v.mb, cpu0: v.cpu };
      r[n].pico = Math.max(r[n].pico, v.mb);
      r[n].fim = v.mb;
      r[n].cpu = v.cpu - r[n].cpu0;
    }
  };
  ler();
  const t = setInterval(ler, 250);
  try { await f(); } finally { clearInterval(t); }
  ler();
  return Object.entries(r).map(([n, x]) => `${n} ${x.ini.toFixed(0)}/${x.pico.toFixed(0)}/${x.fim.toFixed(0)} MB (CPU ${x.cpu.toFixed(1)} s)`).join(', ');
}

const pasta = mkdtempSync(join(tmpdir(), 'telvo-janela-arquivos-'));
const rele = await m.subirRele();
const id = await m.subirID(pasta);
const aqui = join(pasta, 'tecnico');
const la = join(pasta, 'maquina');
mkdirSync(aqui);
mkdirSync(la);
// The same small tree on both sides, under different names.
for (const [lado, nome] of [[aqui, 'Relatórios de março'], [la, 'Fotos da máquina']]) {
  const r = join(lado, nome);
  mkdirSync(join(r, 'pasta vazia'), { recursive: true });
  mkdirSync(join(r, 'sub', 'nível 2'), { recursive: true });
  writeFileSync(join(r, 'leia-me.txt'), 'olá, ' + nome + '\n');
  writeFileSync(join(r, 'vazio.txt'), '');
  writeFileSync(join(r, 'sub', 'ação e reação.bin'), randomBytes(300_000));
  aleatorio(join(r, 'sub', 'nível 2', 'maior.bin'), 6);
}
// The machine's folder comes into one already here, empty: copied into.
mkdirSync(join(aqui, 'Fotos da máquina'));
aleatorio(join(aqui, 'sobe.bin'), MB);
writeFileSync(join(aqui, 'pequeno.txt'), 'pequeno');
aleatorio(join(la, 'desce.bin'), MB);
const CANCELAR_MB = 64;
aleatorio(join(aqui, 'cancela sobe.bin'), CANCELAR_MB);
mkdirSync(join(aqui, 'pasta cancelada'));
aleatorio(join(aqui, 'pasta cancelada', 'a.bin'), CANCELAR_MB);
writeFileSync(join(aqui, 'pasta cancelada', 'b.txt'), 'b');
aleatorio(join(la, 'cancela desce.bin'), CANCELAR_MB);

const base = mkdtempSync(join(tmpdir(), 'telvo-janela-base-'));
const chave = spawnSync(join(m.build, 'testes', 'telvo_chave_dispositivo'), [], { env: { ...process.env, TELVO_PASTA_BASE: base }, encoding: 'utf8' });
const ag = m.subirAgenteComMesa(id.base, ['--aceite', 'aceitar']);
let janela = null, pagina = null, falhou = false;
try {
  const l = await ag.esperar((x) => x.evento === 'id', 10000);
  if (!l) throw new Error('o agente não registrou: ' + ag.stderr());
  // A session window for this machine, released.
  const abrirSessao = async (modo, pode) => {
    const s = await m.pedirSessao(l.id, id.base, { spki: chave.stdout.trim() }, modo, pode);
    janela = m.processo(join(m.build, 'programa', 'telvo2', 'telvo2'), ['zav://sessao/' + s.bilhete], { env: { ...process.env,
      DISPLAY: display, TELVO_PASTA_BASE: base, QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:9351',
      QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns' } });
    pagina = await conectarPagina(9351, '/index.html');
    if (!pagina) throw new Error('a janela não abriu: ' + janela.stderr().slice(-800));
    const r = await pg.esperarPagina(pagina, (x) => x.liberado, 30000);
    if (!r) throw new Error('a sessão não liberou: ' + JSON.stringify(await pg.lerPagina(pagina)));
  };
  const fecharSessao = async () => {
    pagina.fechar();
    pagina = null;
    await janela.parar();
    janela = null;
  };
  await abrirSessao('mexer', { entrada: true, area: true, arquivos: true });
  const memorias = { agente: [ag.p.pid], telvo2: [janela.p.pid] };
  const foto = async (nome) => { await m.esperaMs(300); await pagina.screenshot({ path: join(capturas, nome + '.png') }); };
  const esperar = async (f, arg, ms = 120000) => {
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
  await foto('01-aberta');
  // Types a path into one side's address field, as a person would.
  const irPara = (l, p) => pagina.evaluate(([l, p]) => {
    const c = document.querySelector(`#${l} .arq-caminho`);
    c.value = p;
    c.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
  }, [l, p]);
  // Each side waits for an item of its own folder: the path box changes at
  // once, the list only when the listing arrives.
  const mostra = (l, nome) => esperar(([l, n]) =>
    [...document.querySelectorAll(`#${l} .arq-item .arq-nome`)].some((e) => e.textContent === n), [l, nome]);
  for (const [lado, p, item] of [['arqLocal', aqui, 'Relatórios de março'], ['arqRemoto', la, 'Fotos da máquina']]) {
    await irPara(lado, p);
    await mostra(lado, item);
  }
  await foto('02-pastas');

  // Selects an item on one side and presses that side's transfer button.
  const clicarItem = (l, nome) => pagina.evaluate(([l, n]) => {
    const li = [...document.querySelectorAll(`#${l} .arq-item`)].find((e) => e.querySelector('.arq-nome').textContent === n);
    li.click();
    document.querySelector(`#${l} .arq-transferir`).click();
  }, [l, nome]);
  const estados = () => pagina.evaluate(() => [...document.querySelectorAll('#arqFila .arq-tarefa')].map((t) => t.querySelector('.arq-estado').textContent));
  const ocioso = () => esperar(() => !document.querySelector('#arqFila .arq-tarefa.transferindo, #arqFila .arq-tarefa.na-fila'));
  const limparFila = () => pagina.evaluate(() => { for (const b of document.querySelectorAll('#arqFila .arq-cancelar')) b.click(); });

  // A folder each way, depth first: the same structure and bytes arrive.
  for (const [sentido, lado, nome, de, para] of [['sobe', 'arqLocal', 'Relatórios de março', aqui, la],
    ['desce', 'arqRemoto', 'Fotos da máquina', la, aqui]]) {
    await clicarItem(lado, nome);
    await esperar(() => document.querySelectorAll('#arqFila .arq-tarefa').length > 2);
    await foto(`03-pasta-${sentido}-durante`);
    await ocioso();
    const fim = await estados();
    conferir(fim.every((e) => e === 'pronto'), `pasta (${sentido}): ${fim.join(' | ')}`);
    const [a, b] = [await arvore(join(de, nome)), await arvore(join(para, nome))];
    conferir(JSON.stringify(a) === JSON.stringify(b), `pasta (${sentido}) diferente:\n${JSON.stringify(a)}\n${JSON.stringify(b)}`);
    console.log(`pasta ${sentido === 'sobe' ? 'enviada' : 'recebida (numa pasta vazia que já existia)'}: ${a.length} itens, ` +
      `estrutura e SHA-256 iguais; fila: ${fim.join(' | ')}`);
    await foto(`04-pasta-${sentido}-depois`);
    await limparFila();
  }

  // One big file each way, with memory read meanwhile.
  const disco = (f) => {
    const t0 = performance.now();
    spawnSync('sh', ['-c', 'cat "$1" > /dev/null', 'cat', f]);
    return MB / ((performance.now() - t0) / 1000);
  };
  for (const [sentido, lado, nome, de, para] of [['sobe', 'arqLocal', 'sobe.bin', aqui, la], ['desce', 'arqRemoto', 'desce.bin', la, aqui]]) {
    const carga = loadavg()[0].toFixed(2);
    let t0 = 0;
    const mem = await medirMemoria(memorias, async () => {
      t0 = Date.now();
      await clicarItem(lado, nome);
      // Mid-way (a small file may end first).
      await esperar(() => { const e = document.querySelector('#arqFila .arq-estado')?.textContent || ''; return Number((/^(\d+)%/.exec(e) || [])[1]) >= 30 || e === 'pronto'; });
      await foto(`05-${sentido}-durante`);
      await ocioso();
    });
    const s = (Date.now() - t0) / 1000;
    const fim = await estados();
    conferir(fim.join() === 'pronto', `${nome}: ${fim.join(' | ')}`);
    const igual = await sha(join(de, nome)) === await sha(join(para, nome));
    conferir(igual, `${nome}: SHA-256 diferente`);
    console.log(`${sentido === 'sobe' ? 'subida' : 'descida'} de ${MB} MB em ${s.toFixed(1)} s = ${(MB / s).toFixed(1)} MB/s ` +
      `(inclui as capturas); cat do mesmo arquivo a ${disco(join(para, nome)).toFixed(0)} MB/s; SHA-256 igual; ` +
      `memória início/pico/fim: ${mem}; carga ${carga}`);
    await foto(`06-${sentido}-depois`);
    await limparFila();
    rmSync(join(para, nome));
  }

  // Cancel mid-way each way: nothing of the file stays on either side.
  for (const [sentido, lado, nome, para] of [['sobe', 'arqLocal', 'cancela sobe.bin', la], ['desce', 'arqRemoto', 'cancela desce.bin', aqui]]) {
    await clicarItem(lado, nome);
    const pct = await esperar(() => {
      const t = document.querySelector('#arqFila .arq-tarefa');
      const m = /^(\d+)%/.exec(t?.querySelector('.arq-estado').textContent || '');
      if (!m || m[1] === '0') return null;
      t.querySelector('.arq-cancelar').click();
      return m[1];
    });
    await foto(`07-cancelado-${sentido}`);
    await m.esperaMs(1500);
    const fim = await estados();
    conferir(fim.join() === 'cancelado', `cancelar (${sentido}): ${fim.join(' | ')}`);
    conferir(!existsSync(join(para, nome)) && !parciais(aqui).length && !parciais(la).length,
      `cancelar (${sentido}) deixou ${existsSync(join(para, nome)) ? nome : parciais(aqui).concat(parciais(la)).join(', ')}`);
    console.log(`cancelado ${sentido === 'sobe' ? 'na subida' : 'na descida'} com ${pct}%: nenhum arquivo parcial em nenhum lado`);
    await limparFila();
  }

  // Cancelling a folder mid-way cancels what is left of it.
  await clicarItem('arqLocal', 'pasta cancelada');
  await esperar(() => {
    const t = [...document.querySelectorAll('#arqFila .arq-tarefa')];
    if (t.length !== 3 || !/^[1-9]\d*%/.test(t[1].querySelector('.arq-estado').textContent)) return false;
    t[0].querySelector('.arq-cancelar').click();
    return true;
  });
  await m.esperaMs(1500);
  const fimPasta = await estados();
  await foto('07-cancelada-pasta');
  conferir(fimPasta.join() === 'cancelado,cancelado,cancelado', 'cancelar a pasta: ' + fimPasta.join(' | '));
  conferir(!readdirSync(join(la, 'pasta cancelada')).length, 'cancelar a pasta deixou ' + readdirSync(join(la, 'pasta cancelada')).join(', '));
  console.log('pasta cancelada no meio: ela e os itens que faltavam cancelados, nada dentro dela na máquina');
  await limparFila();

  // Sending a file the machine already has asks before replacing it.
  aleatorio(join(la, 'cancela sobe.bin'), 1);
  await clicarItem('arqLocal', 'cancela sobe.bin');
  const pergunta = await esperar(() => !document.getElementById('arqPergunta').hidden && document.getElementById('arqPerguntaTexto').textContent);
  await foto('08-ja-existe');
  conferir(pergunta === 'Já existe "cancela sobe.bin" no destino. Substituir?', 'pergunta: ' + pergunta);
  await pagina.evaluate(() => document.getElementById('arqNao').click());
  await ocioso();
  conferir(statSync(join(la, 'cancela sobe.bin')).size === 1 << 20, 'o arquivo da máquina foi substituído sem confirmação');
  console.log('arquivo que já existe: pergunta antes de substituir; "Não" o deixa como estava');
  await limparFila();

  // Refusals, each with its text: a path that is not absolute, and a system
  // folder of the machine (asked first; "Não" writes nothing there).
  await irPara('arqRemoto', 'relativo');
  await esperar(() => document.querySelector('#arqRemoto .arq-rodape').textContent === 'caminho tem de ser absoluto');
  await foto('09-recusa-caminho');
  await irPara('arqRemoto', '/etc');
  await mostra('arqRemoto', 'passwd');  // until then a file would go to the folder before
  await clicarItem('arqLocal', 'pequeno.txt');
  const doSistema = await esperar(() => !document.getElementById('arqPergunta').hidden && document.getElementById('arqPerguntaTexto').textContent);
  conferir(doSistema === '"pequeno.txt" fica numa pasta do sistema. Continuar mesmo assim?', 'pergunta: ' + doSistema);
  await foto('10-pasta-do-sistema');
  await pagina.evaluate(() => document.getElementById('arqNao').click());
  await ocioso();
  const recusa = (await estados()).join();
  conferir(recusa === 'erro: pasta de sistema: confirme para continuar', 'pasta do sistema: ' + recusa);
  conferir(!existsSync('/etc/pequeno.txt') && !readdirSync('/etc').some((n) => n.startsWith('.zav-parcial-')), 'algo foi escrito em /etc');
  await foto('11-recusa-sistema');
  console.log(`recusas na janela: "caminho tem de ser absoluto"; pasta do sistema perguntada, e "Não" dá "${recusa}" sem escrever nada`);
  await limparFila();
  await fecharSessao();

  // Viewing only, and controlling without the files permission: the window
  // does not open, and its button says why.
  for (const [modo, pode] of [['ver', { entrada: true, area: true, arquivos: true }], ['mexer', { entrada: true, area: true }]]) {
    await abrirSessao(modo, pode);
    await m.esperaMs(1500);  // the window checks the channel every second
    const bt = await pagina.evaluate(async () => {
      const b = document.getElementById('btArquivos');
      return { desligado: b.disabled, titulo: b.title, abriu: await window.zavArquivosSessao.abrir(),
        escondida: document.getElementById('arquivosSessao').hidden };
    });
    await foto(`12-sem-arquivos-${modo}${pode.arquivos ? '' : '-sem-permissao'}`);
    conferir(bt.desligado && !bt.abriu && bt.escondida &&
      bt.titulo === 'Transferir arquivos: só em sessão de controlar, depois que a máquina liberar', `${modo}: ${JSON.stringify(bt)}`);
    console.log(`${modo === 'ver' ? 'só ver' : 'controlar sem a permissão arquivos'}: o botão Arquivos fica desligado ("${bt.titulo}") e a janela não abre`);
    await fecharSessao();
  }
  console.log('capturas em', capturas);
} catch (e) {
  falhou = true;
  console.error('FALHOU:', e.message);
  if (pagina) await pagina.screenshot({ path: join(capturas, 'falha.png') }).catch(() => {});
} finally {
  if (pagina) pagina.fechar();
  if (janela) await janela.parar();
  await ag.parar();
  await id.parar();
  await rele.parar();
  rmSync(pasta, { recursive: true, force: true });
  rmSync(base, { recursive: true, force: true });
}
process.exit(falhou ? 1 : 0);
