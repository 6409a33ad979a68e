// Files through the product's session page and the real agent: listing, a
// file each way with the same SHA-256, cancels that leave no partial file,
// refusals with their texts, and sessions where files are not allowed.
// Inside a network namespace with only loopback; needs a display for the
// agent's desktop services.
//   TELVO_ARQ_MB=200 node --test testes/navegador/arquivos.teste.mjs   (big run, prints MB/s beside cat,
//   and the agent's memory and CPU, the browser's CPU and the machine's idle share each way)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, openSync, readdirSync, readFileSync, readSync, writeSync, closeSync, existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as pg from './paginas/sessao/produto.mjs';

const MB = Number(process.env.TELVO_ARQ_MB || 4);

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_ARQUIVOS', {
  nome: 'arquivos pela página da sessão e o agente real, dentro de unshare -n',
  desligar: 'TELVO_AGENTE_PONTA',
  faltando: () => (!m.pronto() || !m.temMesa() ? 'faltam os servidores, o agente, DISPLAY ou zav-video' : ''),
  prazoMs: 900000,
})) {
  const banca = m.montarBancada('telvo-arquivos-e2e-');
  let nav = null, ag = null, id = '', pasta = '';
  before(async () => {
    nav = await pg.abrirNavegadorProduto();
    ag = m.subirAgenteComMesa(banca.id.base, ['--aceite', 'aceitar']);
    const l = await ag.esperar((x) => x.evento === 'id', 10000);
    assert.ok(l, 'o agente não registrou: ' + ag.stderr());
    id = l.id;
    pasta = join(banca.pasta, 'maquina');
    mkdirSync(pasta);
  });
  after(async () => {
    if (ag) await ag.parar();
    if (nav) await nav.fechar();
  });

  const todas = { entrada: true, area: true, arquivos: true };
  let atual = null;  // a session a failed test left open ends before the next
  async function abrir(modo = 'mexer', pode = todas) {
    if (atual) await encerrar(atual);
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(id, banca.id.base, tec, modo, pode);
    const pagina = atual = await nav.abrir({ bilhete: s.bilhete, tec, modo });
    const r = await pg.esperarPagina(pagina, (x) => x.liberado || x.ponto.includes('mau'), 20000);
    assert.ok(r && r.liberado, 'a sessão não liberou: ' + (r && r.estado));
    return pagina;
  }
  const fins = () => ag.linhas.filter((l) => l.evento === 'fim').length;
  async function encerrar(pagina) {
    if (pagina.isClosed()) return;
    const n = fins();
    await pagina.evaluate(() => window.zavMotor.encerrar());
    for (let i = 0; i < 150 && fins() <= n; i++) await m.esperaMs(100);
    await pagina.close();
  }
  // The page's chain of SHA-256 over a file on disk, in frames of 65,532 bytes.
  function cadeiaDoArquivo(f) {
    const fd = openSync(f, 'r');
    const q = Buffer.alloc(65532);
    let h = Buffer.alloc(32);
    for (let n; (n = readSync(fd, q, 0, q.length, null)) > 0;) h = createHash('sha256').update(h).update(q.subarray(0, n)).digest();
    closeSync(fd);
    return h.toString('hex');
  }
  const parciais = (p) => readdirSync(p).filter((n) => n.startsWith('.zav-parcial-'));

  // The agent's resident memory (MB: at the start, the most seen), its CPU
  // share (of one core) and the whole machine's idle share while `f` runs,
  // read from /proc.
  async function medirAgente(f) {
    const pid = ag.p.pid;
    const rss = () => Number((readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/) || [])[1] || 0) / 1024;
    const cpu = () => readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ').slice(11, 13).reduce((s, x) => s + Number(x), 0);
    const ocioso = () => { const c = readFileSync('/proc/stat', 'utf8').split('\n')[0].split(/\s+/).slice(1).map(Number);
      return [c[3] + c[4], c.reduce((s, x) => s + x, 0)]; };
    // The browser: every process below this one other than the agent.
    const navegador = () => {
      const pais = new Map(), tempos = new Map();
      for (const d of readdirSync('/proc')) {
        if (!/^\d+$/.test(d)) continue;
        try {
          const c = readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ');
          pais.set(Number(d), Number(c[1]));
          tempos.set(Number(d), Number(c[11]) + Number(c[12]));
        } catch (_) { /* ended meanwhile */ }
      }
      let soma = 0;
      for (const [p, t] of tempos) {
        if (p === pid) continue;
        for (let q = pais.get(p); q; q = pais.get(q)) {
          if (q === pid) break;
          if (q === process.pid) { soma += t; break; }
        }
      }
      return soma;
    };
    const r = { rssInicio: rss(), rssMax: 0 };
    const c0 = cpu(), t0 = performance.now(), o0 = ocioso(), n0 = navegador();
    const t = setInterval(() => { r.rssMax = Math.max(r.rssMax, rss()); }, 250);
    try { r.valor = await f(); } finally { clearInterval(t); }
    r.rssMax = Math.max(r.rssMax, rss());
    const seg = (performance.now() - t0) / 1000;
    r.cpu = (cpu() - c0) / 100 / seg;
    r.navegador = (navegador() - n0) / 100 / seg;
    const o1 = ocioso();
    r.ocioso = (o1[0] - o0[0]) / Math.max(1, o1[1] - o0[1]);
    return r;
  }
  const memoria = (r) => `agente ${r.rssInicio.toFixed(0)}→${r.rssMax.toFixed(0)} MB RSS, CPU ${(100 * r.cpu).toFixed(0)}%, navegador CPU ${(100 * r.navegador).toFixed(0)}%, máquina ociosa ${(100 * r.ocioso).toFixed(0)}%`;

  // A small client of the channel inside the page, on the engine's object.
  async function prepararCliente(pagina) {
    await pagina.waitForFunction(() => window.zavMotor && window.zavMotor.arquivos.pronto(), null, { timeout: 10000 })
      .catch(async (e) => {
        const estado = await pagina.evaluate(() => JSON.stringify({ pode: window.zavMotor.pode && window.zavMotor.pode(),
          liberado: window.zavMotor.liberado() }));
        throw new Error('o canal de arquivos não ficou pronto: ' + estado);
      });
    await pagina.evaluate(() => {
      const a = window.zavMotor.arquivos;
      let n = 0;
      const espera = new Map();  // id -> {fila, acordar}
      const fila = (id) => {
        if (!espera.has(id)) espera.set(id, { msgs: [], acordar: null });
        return espera.get(id);
      };
      a.aoMensagem((msg) => {
        const f = fila(msg.id);
        f.msgs.push(msg.dados ? { quadro: msg.dados.slice() } : msg);
        if (f.acordar) f.acordar();
      });
      const proxima = async (id, ms = 20000) => {
        const f = fila(id);
        const ate = Date.now() + ms;
        while (!f.msgs.length) {
          if (Date.now() > ate) throw new Error('a máquina não respondeu');
          await new Promise((r) => { f.acordar = r; setTimeout(r, 200); });
        }
        return f.msgs.shift();
      };
      // The page keeps no copy of the file: a chain of SHA-256 over the
      // frames (each hash over the previous one and the frame's bytes),
      // which the test computes again from the file on disk.
      const novaCadeia = () => {
        let h = new Uint8Array(32), fila = Promise.resolve();
        return {
          somar(q) {
            const junto = new Uint8Array(32 + q.length);
            fila = fila.then(() => { junto.set(h); junto.set(q, 32); return crypto.subtle.digest('SHA-256', junto); })
              .then((d) => { h = new Uint8Array(d); });
          },
          async hex() { await fila; return Array.from(h, (b) => b.toString(16).padStart(2, '0')).join(''); },
        };
      };
      window.__arq = {
        pedir: async (obj) => { const id = ++n; a.mandar({ ...obj, id }); return proxima(id); },
        // Sends `mb` MB of generated bytes; stops after `pararEm` bytes when given.
        async enviar(caminho, bytes, pararEm) {
          const id = ++n;
          const inicio = performance.now();
          a.mandar({ op: 'enviar', id, caminho, tamanho: bytes, sistema: false, sobrescrever: false });
          const r = await proxima(id);
          if (r.op === 'erro') return r;
          const pedaco = new Uint8Array(65532);
          const cadeia = novaCadeia();
          for (let feito = 0; feito < bytes;) {
            if (pararEm !== undefined && feito >= pararEm) {
              a.mandar({ op: 'cancelar', id });
              return { op: 'cancelado', feito };
            }
            const k = Math.min(pedaco.length, bytes - feito);
            crypto.getRandomValues(pedaco.subarray(0, k));
            cadeia.somar(pedaco.slice(0, k));
            await a.mandarQuadro(id, pedaco.subarray(0, k));
            feito += k;
          }
          const fim = await proxima(id, 60000);
          return { ...fim, sha: await cadeia.hex(), ms: performance.now() - inicio };
        },
        async baixar(caminho, pararEm) {
          const id = ++n;
          const inicio = performance.now();
          a.mandar({ op: 'baixar', id, caminho });
          const ini = await proxima(id);
          if (ini.op !== 'inicio') return ini;
          const cadeia = novaCadeia();
          let feito = 0;
          for (;;) {
            const m = await proxima(id, 60000);
            if (m.quadro) {
              cadeia.somar(m.quadro);
              feito += m.quadro.length;
              if (pararEm !== undefined && feito >= pararEm) {
                a.mandar({ op: 'cancelar', id });
                await new Promise((r) => setTimeout(r, 500));
                const depois = fila(id).msgs.filter((x) => !x.quadro);
                return { op: 'cancelado', feito, depois };
              }
              continue;
            }
            return { ...m, tamanho: ini.tamanho, feito, sha: await cadeia.hex(), ms: performance.now() - inicio };
          }
        },
      };
    });
  }

  test('listar, um arquivo em cada sentido com o mesmo SHA-256, recusas com texto', async () => {
    const pagina = await abrir();
    await prepararCliente(pagina);
    const topo = await pagina.evaluate(() => window.__arq.pedir({ op: 'listar', caminho: '' }));
    assert.equal(topo.op, 'listar');
    assert.equal(topo.itens[0].nome, '/');
    assert.ok(topo.casa);

    const bytes = MB * 1024 * 1024;
    const mIda = await medirAgente(() => pagina.evaluate(([c, b]) => window.__arq.enviar(c, b), [join(pasta, 'ida.bin'), bytes]));
    const ida = mIda.valor;
    assert.equal(ida.op, 'fim', JSON.stringify(ida));
    assert.equal(cadeiaDoArquivo(join(pasta, 'ida.bin')), ida.sha);

    const volta = join(pasta, 'volta.bin');
    const fd = openSync(volta, 'w');
    for (let i = 0; i < MB; i++) writeSync(fd, randomBytes(1024 * 1024));
    closeSync(fd);
    const mVinda = await medirAgente(() => pagina.evaluate((c) => window.__arq.baixar(c), volta));
    const vinda = mVinda.valor;
    assert.equal(vinda.op, 'fim', JSON.stringify(vinda));
    assert.equal(vinda.tamanho, bytes);
    assert.equal(vinda.sha, cadeiaDoArquivo(volta));
    if (MB >= 50) {
      // Beside the bare read of the same file (`cat file > /dev/null`).
      const t0 = performance.now();
      spawnSync('sh', ['-c', 'cat "$1" > /dev/null', 'cat', volta]);
      const disco = MB / ((performance.now() - t0) / 1000);
      console.log(`arquivos: ${MB} MB enviados a ${(MB / (ida.ms / 1000)).toFixed(1)} MB/s, recebidos a ` +
        `${(MB / (vinda.ms / 1000)).toFixed(1)} MB/s; cat do mesmo arquivo a ${disco.toFixed(0)} MB/s`);
      console.log(`arquivos: ida ${memoria(mIda)}; volta ${memoria(mVinda)}`);
    }

    const lista = await pagina.evaluate((c) => window.__arq.pedir({ op: 'listar', caminho: c }), pasta);
    assert.deepEqual(lista.itens.map((i) => [i.nome, i.tamanho]), [['ida.bin', bytes], ['volta.bin', bytes]]);

    // Each refusal reaches the page with its text and its mark.
    const recusas = await pagina.evaluate(([p]) => Promise.all([
      window.__arq.pedir({ op: 'enviar', caminho: p + '/ida.bin', tamanho: 1 }),
      window.__arq.pedir({ op: 'criar_pasta', caminho: '/usr/zav-nao' }),
      window.__arq.pedir({ op: 'enviar', caminho: p + '/../fora', tamanho: 1 }),
      window.__arq.pedir({ op: 'enviar', caminho: p + '/a\\b', tamanho: 1 }),
      window.__arq.pedir({ op: 'baixar', caminho: p }),
      window.__arq.pedir({ op: 'listar', caminho: 'relativo' }),
    ]), [pasta]);
    assert.deepEqual(recusas.map((r) => [r.op, r.erro, !!r.existe, !!r.sistema]), [
      ['erro', 'já existe um arquivo com esse nome', true, false],
      ['erro', 'pasta de sistema: confirme para continuar', false, true],
      ['erro', "caminho não canônico (ou tem '..')", false, false],
      ['erro', 'nome inválido', false, false],
      ['erro', 'não é um arquivo comum', false, false],
      ['erro', 'caminho tem de ser absoluto', false, false],
    ]);
    const criar = await pagina.evaluate((c) => window.__arq.pedir({ op: 'criar_pasta', caminho: c }), join(pasta, 'nova'));
    assert.equal(criar.op, 'criar_pasta');
    const apagar = await pagina.evaluate((c) => window.__arq.pedir({ op: 'apagar', caminho: c }), join(pasta, 'nova'));
    assert.equal(apagar.op, 'apagar');
    assert.ok(!existsSync(join(pasta, 'nova')));
    await encerrar(pagina);
  });

  test('cancelar no meio não deixa parcial; encerrar a sessão no meio também não', async () => {
    const pagina = await abrir();
    await prepararCliente(pagina);
    const sub = join(pasta, 'cancelar');
    mkdirSync(sub);
    const r = await pagina.evaluate((c) => window.__arq.enviar(c, 4 << 20, 1 << 20), join(sub, 'meio.bin'));
    assert.equal(r.op, 'cancelado');
    for (let i = 0; i < 50 && parciais(sub).length; i++) await m.esperaMs(100);
    assert.deepEqual(readdirSync(sub), [], 'sobrou algo depois de cancelar');

    const grande = join(sub, 'grande.bin');
    const fd = openSync(grande, 'w');
    for (let i = 0; i < 8; i++) writeSync(fd, randomBytes(1024 * 1024));
    closeSync(fd);
    const b = await pagina.evaluate((c) => window.__arq.baixar(c, 1 << 20), grande);
    assert.equal(b.op, 'cancelado');
    assert.ok(b.feito < 8 << 20);
    assert.deepEqual(b.depois, [], 'a máquina seguiu falando depois de cancelar');
    rmSync(grande);

    // A reception the session's end interrupts is discarded as well.
    await pagina.evaluate((c) => { window.__arq.enviar(c, 16 << 20); }, join(sub, 'fim.bin'));
    for (let i = 0; i < 50 && !parciais(sub).length; i++) await m.esperaMs(100);
    assert.equal(parciais(sub).length, 1);
    await encerrar(pagina);
    for (let i = 0; i < 50 && readdirSync(sub).length; i++) await m.esperaMs(100);
    assert.deepEqual(readdirSync(sub), [], 'o fim da sessão deixou um arquivo parcial');
  });

  test('a janela Arquivos mostra a máquina; recusas no rodapé', async () => {
    const pagina = await abrir();
    await pagina.waitForFunction(() => window.zavArquivosSessao && window.zavArquivosSessao.pronto(), null, { timeout: 10000 });
    assert.equal(await pagina.evaluate(() => window.zavArquivosSessao.abrir()), true);
    const rodape = (lado) => pagina.evaluate((l) => document.querySelector(`#${l} .arq-rodape`).textContent, lado);
    await pagina.fill('#arqRemoto .arq-caminho', pasta);
    await pagina.press('#arqRemoto .arq-caminho', 'Enter');
    await pagina.waitForFunction((p) => document.querySelector('#arqRemoto .arq-caminho').value === p, pasta, { timeout: 10000 });
    const nomes = await pagina.evaluate(() => [...document.querySelectorAll('#arqRemoto .arq-item .arq-nome')].map((e) => e.textContent));
    // What the machine's folder holds now (earlier tests left their files).
    const noDisco = readdirSync(pasta, { withFileTypes: true });
    const pastas = noDisco.filter((d) => d.isDirectory()).map((d) => d.name).sort();
    const arquivos = noDisco.filter((d) => !d.isDirectory()).map((d) => d.name).sort();
    assert.deepEqual(nomes, ['..', ...pastas, ...arquivos]);
    assert.equal(await rodape('arqRemoto'), `${noDisco.length} itens`);
    await pagina.click('#arqRemoto .arq-transferir');
    assert.equal(await rodape('arqRemoto'), 'Selecione o que quer transferir.');
    await pagina.fill('#arqRemoto .arq-caminho', 'relativo');
    await pagina.press('#arqRemoto .arq-caminho', 'Enter');
    await pagina.waitForFunction(() => document.querySelector('#arqRemoto .arq-rodape').textContent === 'caminho tem de ser absoluto', null, { timeout: 5000 });
    await pagina.fill('#arqRemoto .arq-caminho', pasta);
    await pagina.press('#arqRemoto .arq-caminho', 'Enter');
    await pagina.waitForFunction((t) => document.querySelector('#arqRemoto .arq-rodape').textContent === t, `${noDisco.length} itens`, { timeout: 5000 });
    await pagina.click('#arqRemoto .arq-item:nth-child(3)');
    await pagina.screenshot({ path: join(process.env.TELVO_CAPTURAS || banca.pasta, 'arquivos.png') });
    await encerrar(pagina);
  });

  test('só ver, e controlar sem a permissão arquivos: a página recusa o canal', async () => {
    for (const [modo, pode] of [['ver', todas], ['mexer', { entrada: true, area: true }]]) {
      const pagina = await abrir(modo, pode);
      await m.esperaMs(1000);
      const r = await pagina.evaluate(() => [window.zavMotor.arquivos.pronto(),
        window.zavMotor.arquivos.mandar({ op: 'listar', id: 1, caminho: '' })]);
      assert.deepEqual(r, [false, false], modo);
      await encerrar(pagina);
    }
  });
}
