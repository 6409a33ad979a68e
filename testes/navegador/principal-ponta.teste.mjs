// The main window end to end, maker's edition: telvo2 with no argument under
// X, our relay and ID server on loopback, and chromium as the technician,
// inside a network namespace with only loopback. The window's page is driven
// through the view's developer port (QTWEBENGINE_REMOTE_DEBUGGING), as a
// person would: read the ID, look at the code, press Aceitar, Recusar or
// Encerrar. Screenshots of the window go to $TELVO_CAPTURAS when set.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import { conectarPagina } from './paginas/principal/cdp.mjs';
import * as m from './paginas/agente/mesa.mjs';

const telvo2 = join(m.build, 'programa', 'telvo2', 'telvo2');
const fechar = join(m.build, 'testes', 'telvo_fechar_janela');
const PORTA_DEPURACAO = 9336;
const capturas = process.env.TELVO_CAPTURAS || '';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_PRINCIPAL', {
  nome: 'janela principal: telvo2 de ponta a ponta dentro de unshare -n',
  desligar: 'TELVO_PRINCIPAL_PONTA',
  faltando: () => (!process.env.DISPLAY ? 'sem DISPLAY'
    : !m.pronto() || !existsSync(telvo2) || !existsSync(fechar) ? 'faltam telvo2/telvo_fechar_janela/servidores (TELVO_BUILD) ou /usr/bin/chromium' : ''),
  prazoMs: 600000,
})) {
  // The build's ID server address is https://127.0.0.1:47444.
  const banca = m.montarBancada('telvo-principal-e2e-', { porta: 47444 });

  // The agent's key, as the ticket carries it.
  const chaveDoBilhete = (bilhete) =>
    JSON.parse(Buffer.from(bilhete.split('.')[0], 'base64url').toString('utf8')).agente_chave;
  // Every process below `pid`.
  const descendentes = (pid) => {
    let saida = '';
    try { saida = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm='], { encoding: 'utf8' }); } catch (_) { return []; }
    const linhas = saida.trim().split('\n').map((l) => l.trim().split(/\s+/));
    const todos = [];
    const fila = [String(pid)];
    while (fila.length) {
      const p = fila.shift();
      for (const [filho, pai, nome] of linhas) if (pai === p) { todos.push({ pid: filho, nome }); fila.push(filho); }
    }
    return todos;
  };
  const vivo = (pid) => { try { process.kill(Number(pid), 0); return true; } catch (_) { return false; } };

  async function abrirJanela(perfil) {
    const p = m.processo(telvo2, [], { env: { ...process.env, TELVO_PASTA_BASE: perfil,
      QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:' + PORTA_DEPURACAO } });
    const pagina = await conectarPagina(PORTA_DEPURACAO, '/principal.html', 30000);
    assert.ok(pagina, 'a janela não abriu: ' + p.stderr().slice(-2000));
    return { p, pagina };
  }
  const noDOM = (pg, f, arg) => pg.evaluate(f, arg);
  async function ate(f, ms = 10000) {
    const fim = Date.now() + ms;
    for (;;) {
      const v = await f().catch(() => null);
      if (v || Date.now() > fim) return v;
      await m.esperaMs(100);
    }
  }
  const visivel = (pg, id) => noDOM(pg, (x) => { const e = document.getElementById(x); return !!e && !e.hidden && e.getBoundingClientRect().height > 0; }, id);
  const textoDe = (pg, id) => noDOM(pg, (x) => document.getElementById(x).textContent, id);
  const clicar = (pg, id) => noDOM(pg, (x) => document.getElementById(x).click(), id);
  async function capturar(pg, nome) {
    if (capturas) await pg.screenshot({ path: join(capturas, nome + '.png') });
  }
  // A technician session up to the consent question in the window.
  async function pedir(janela, id) {
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(id, banca.id.base, tec);
    const pagina = await banca.nav.pagina();
    const fim = m.tecnico(pagina, { bilhete: s.bilhete, sessao: s.sessao, edicao: 'zav',
      chaveAgente: chaveDoBilhete(s.bilhete), chaveTecnicoJwk: tec.jwk, prazoMs: 70000 });
    assert.ok(await ate(() => visivel(janela, 'pedido'), 20000), 'a pergunta não apareceu na janela');
    return { pagina, fim };
  }

  test('fabricante: ID, código igual ao do técnico, aceitar, encerrar no cartão, recusar, 45 s sem resposta, fechar', async () => {
    const perfil = mkdtempSync(join(tmpdir(), 'telvo-principal-perfil-'));
    const { p, pagina: janela } = await abrirJanela(perfil);
    let falha = null;
    try {
      // This computer's ID, shown grouped by threes.
      const idTexto = await ate(async () => { const t = await textoDe(janela, 'meu-id'); return /^\d{3} \d{3} \d{3}$/.test(t) && t; }, 20000);
      assert.ok(idTexto, 'o ID não apareceu: ' + p.stderr().slice(-1500));
      assert.equal(await textoDe(janela, 'situacao-texto'), 'Pronto');
      await capturar(janela, 'janela-principal');
      const id = idTexto.replace(/ /g, '');

      // 1: the same code on both sides; accepted; banner and card; ended from the card.
      let { pagina, fim } = await pedir(janela, id);
      const r0 = await ate(() => m.estado(pagina).then((r) => r && r.codigo && r), 10000);
      assert.ok(r0, 'o técnico não calculou o código');
      assert.equal((await textoDe(janela, 'pedido-codigo')).replace(' ', ''), r0.codigo);
      assert.match(await textoDe(janela, 'pedido-texto'), /^técnico de teste, da Zav Sistemas, quer acessar este computador\.$/);
      await capturar(janela, 'janela-pedido');
      await clicar(janela, 'pedido-aceitar');
      let r = await fim;
      assert.ok(r.liberado, 'não liberou: ' + r.erro + ' / ' + p.stderr().slice(-1500));
      assert.deepEqual(r.aceites, ['aguardando', 'liberado']);
      assert.ok(await ate(() => visivel(janela, 'faixa')), 'a faixa não apareceu');
      assert.ok(await visivel(janela, 'cartao-sessao'));
      assert.equal((await textoDe(janela, 'sessao-codigo')).replace(' ', ''), r.codigo);
      // Alive past the first notice checks: the banner was confirmed.
      await m.esperaMs(2500);
      assert.equal((await m.estado(pagina)).fechado, false, 'a sessão caiu sem a faixa confirmada');
      await capturar(janela, 'janela-sessao');
      await clicar(janela, 'cartao-encerrar');
      assert.ok(await m.esperarPagina(pagina, (x) => x.fechado, 10000), 'o técnico não viu o fim');
      assert.ok(await ate(async () => !(await visivel(janela, 'faixa'))), 'a faixa ficou depois do fim');
      await pagina.close();

      // 2: refused.
      ({ pagina, fim } = await pedir(janela, id));
      await clicar(janela, 'pedido-recusar');
      r = await fim;
      assert.ok(!r.liberado);
      assert.deepEqual(r.aceites, ['aguardando', 'recusado']);
      assert.ok(await ate(async () => !(await visivel(janela, 'pedido'))));
      await pagina.close();

      // 3: nobody answers: after 45 s the technician hears "sem_resposta".
      const t0 = Date.now();
      ({ pagina, fim } = await pedir(janela, id));
      r = await fim;
      assert.deepEqual(r.aceites, ['aguardando', 'sem_resposta']);
      assert.ok(Date.now() - t0 >= 44000, 'recusou antes dos 45 s');
      assert.ok(await ate(async () => !(await visivel(janela, 'pedido'))));
      await pagina.close();
    } catch (e) {
      falha = e;
      console.log('telvo2:', p.stderr().slice(-3000), '\ntelvo-id:', banca.id.stderr().slice(-2000), '\ntelvo-rele:', banca.rele.stderr().slice(-1500));
    } finally {
      janela.fechar();
      // Closing the window ends the process and everything it started.
      const filhos = descendentes(p.p.pid);
      const pediu = (() => { try { return execFileSync(fechar, ['Telvo'], { encoding: 'utf8' }).trim(); } catch (e) { return ''; } })();
      const saiu = await Promise.race([p.saiu, m.esperaMs(20000).then(() => 'tempo')]);
      if (saiu === 'tempo') await p.parar();
      assert.ok(Number(pediu) > 0, 'a janela não foi achada para fechar');
      assert.notEqual(saiu, 'tempo', 'telvo2 não terminou depois de fechar a janela');
      // The view's helper processes follow their browser within moments.
      await ate(async () => filhos.every((f) => !vivo(f.pid)), 5000);
      const sobras = filhos.filter((f) => vivo(f.pid));
      rmSync(perfil, { recursive: true, force: true });
      if (falha) throw falha;
      assert.deepEqual(sobras, [], 'processos ficaram depois de fechar a janela');
    }
  });

  test('sem tela: a janela principal roda no terminal; o ID aparece, a pergunta é respondida com s, encerrar termina', async () => {
    const perfil = mkdtempSync(join(tmpdir(), 'telvo-principal-perfil-'));
    const env = { ...process.env, TELVO_PASTA_BASE: perfil };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const p = m.processo(telvo2, [], { env });
    try {
      const linha = await p.esperar((l) => /^ID deste computador: \d{3} \d{3} \d{3}/.test(l.texto || ''), 20000);
      assert.ok(linha, 'o ID não apareceu no terminal: ' + p.stderr().slice(-1500));
      const id = /(\d{3}) (\d{3}) (\d{3})/.exec(linha.texto).slice(1).join('');
      const tec = m.parDeChaves();
      const s = await m.pedirSessao(id, banca.id.base, tec);
      const pagina = await banca.nav.pagina();
      const fim = m.tecnico(pagina, { bilhete: s.bilhete, sessao: s.sessao, edicao: 'zav',
        chaveAgente: chaveDoBilhete(s.bilhete), chaveTecnicoJwk: tec.jwk });
      assert.ok(await p.esperar((l) => /^Aceitar\?/.test(l.texto || ''), 20000), 'a pergunta não apareceu');
      const codigo = p.linhas.map((l) => l.texto || '').find((t) => t.startsWith('Código de conferência: '));
      p.escrever('s');
      const r = await fim;
      assert.ok(r.liberado, r.erro);
      assert.ok(codigo.startsWith('Código de conferência: ' + r.codigo.slice(0, 3) + ' ' + r.codigo.slice(3)), codigo);
      assert.ok(await p.esperar((l) => /^Acesso remoto de técnico de teste/.test(l.texto || ''), 5000));
      await m.esperaMs(2500);
      assert.equal((await m.estado(pagina)).fechado, false, 'a sessão caiu: ' + p.stderr().slice(-1500));
      p.escrever('encerrar');
      assert.ok(await m.esperarPagina(pagina, (x) => x.fechado, 10000), 'o técnico não viu o fim');
      await pagina.close();
    } finally {
      const filhos = descendentes(p.p.pid);
      p.p.kill('SIGTERM');
      const saiu = await Promise.race([p.saiu, m.esperaMs(15000).then(() => 'tempo')]);
      if (saiu === 'tempo') await p.parar();
      rmSync(perfil, { recursive: true, force: true });
      assert.equal(saiu, 0, 'telvo2 não terminou limpo no Ctrl+C');
      assert.deepEqual(filhos.filter((f) => vivo(f.pid)), []);
    }
  });
}
