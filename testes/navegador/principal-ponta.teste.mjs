// The main window end to end, maker's edition: telvo2 with no argument under
// X, our relay and ID server on loopback, and chromium as the technician,
// inside a network namespace with only loopback. The window's page is driven
// through the view's developer port (QTWEBENGINE_REMOTE_DEBUGGING), as a
// person would: read the ID, look at the code, press Aceitar, Recusar or
// Encerrar. Screenshots of the window go to $TELVO_CAPTURAS when set. Also
// the same main window without a display, on the terminal.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as j from './paginas/principal/janela.mjs';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_PRINCIPAL', {
  nome: 'janela principal (fabricante): telvo2 de ponta a ponta dentro de unshare -n',
  desligar: 'TELVO_PRINCIPAL_PONTA',
  faltando: () => (j.edicaoDoBuild() !== 'zav' ? 'o build é da edição distribuível'
    : !process.env.DISPLAY ? 'sem DISPLAY'
      : !m.pronto() || !j.temJanela() ? 'faltam telvo2/telvo_fechar_janela/servidores (TELVO_BUILD) ou /usr/bin/chromium' : ''),
  prazoMs: 600000,
})) {
  // The build's ID server address is https://127.0.0.1:47444.
  const banca = m.montarBancada('telvo-principal-e2e-', { porta: 47444 });

  // A technician session up to the consent question in the window.
  async function pedir(janela, id) {
    const tec = m.parDeChaves();
    const s = await m.pedirSessao(id, banca.id.base, tec);
    const pagina = await banca.nav.pagina();
    const fim = m.tecnico(pagina, { bilhete: s.bilhete, sessao: s.sessao, edicao: 'zav',
      chaveAgente: j.chaveDoBilhete(s.bilhete), chaveTecnicoJwk: tec.jwk, prazoMs: 70000 });
    assert.ok(await j.ate(() => janela.visivel('pedido'), 20000), 'a pergunta não apareceu na janela');
    return { pagina, fim };
  }

  test('fabricante: ID, código igual ao do técnico, aceitar, encerrar no cartão, recusar, 45 s sem resposta, fechar', async () => {
    await j.comJanela(async (janela, id) => {
      // This computer's ID, shown grouped by threes.
      assert.equal(await janela.texto('situacao-texto'), 'Pronto');
      await janela.capturar('janela-principal');

      // 1: the same code on both sides; accepted; banner and card; ended from the card.
      // Another program's window covers the main window; the question brings
      // the main window above it.
      const tampa = m.processo('xmessage', ['-geometry', '1900x1060+0+0', '-name', 'tampa', 'tampa']);
      let pagina, fim;
      try {
        assert.ok(await j.ate(async () => j.janelasDeCimaParaBaixo()[0] === 'tampa', 5000), 'a janela que cobre não abriu por cima');
        ({ pagina, fim } = await pedir(janela, id));
        assert.ok(await j.ate(async () => j.janelasDeCimaParaBaixo()[0] === 'Telvo', 5000),
          'a pergunta não trouxe a janela para a frente: ' + j.janelasDeCimaParaBaixo().slice(0, 3).join(', '));
      } finally {
        await tampa.parar();
      }
      const r0 = await j.ate(() => m.estado(pagina).then((r) => r && r.codigo && r), 10000);
      assert.ok(r0, 'o técnico não calculou o código');
      assert.equal((await janela.texto('pedido-codigo')).replace(' ', ''), r0.codigo);
      assert.equal(await janela.texto('pedido-texto'), 'técnico de teste, da Zav Sistemas, quer acessar este computador.');
      await janela.capturar('janela-pedido');
      await janela.clicar('pedido-aceitar');
      let r = await fim;
      assert.ok(r.liberado, 'não liberou: ' + r.erro);
      assert.deepEqual(r.aceites, ['aguardando', 'liberado']);
      assert.ok(await j.ate(() => janela.visivel('faixa')), 'a faixa não apareceu');
      assert.ok(await janela.visivel('cartao-sessao'));
      assert.equal((await janela.texto('sessao-codigo')).replace(' ', ''), r.codigo);
      // Alive past the first notice checks: the banner was confirmed.
      await m.esperaMs(2500);
      assert.equal((await m.estado(pagina)).fechado, false, 'a sessão caiu sem a faixa confirmada');
      await janela.capturar('janela-sessao');
      await janela.clicar('cartao-encerrar');
      assert.ok(await m.esperarPagina(pagina, (x) => x.fechado, 10000), 'o técnico não viu o fim');
      assert.ok(await j.ate(async () => !(await janela.visivel('faixa'))), 'a faixa ficou depois do fim');
      await pagina.close();

      // 2: refused.
      ({ pagina, fim } = await pedir(janela, id));
      await janela.clicar('pedido-recusar');
      r = await fim;
      assert.ok(!r.liberado);
      assert.deepEqual(r.aceites, ['aguardando', 'recusado']);
      assert.ok(await j.ate(async () => !(await janela.visivel('pedido'))));
      await pagina.close();

      // 3: nobody answers: after 45 s the technician hears "sem_resposta".
      const t0 = Date.now();
      ({ pagina, fim } = await pedir(janela, id));
      r = await fim;
      assert.deepEqual(r.aceites, ['aguardando', 'sem_resposta']);
      assert.ok(Date.now() - t0 >= 44000, 'recusou antes dos 45 s');
      assert.ok(await j.ate(async () => !(await janela.visivel('pedido'))));
      await pagina.close();
    });
  });

  test('sem tela: a janela principal roda no terminal; o ID aparece, a pergunta é respondida com s, encerrar termina', async () => {
    const perfil = mkdtempSync(join(tmpdir(), 'telvo-principal-perfil-'));
    const env = { ...process.env, TELVO_PASTA_BASE: perfil };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const p = m.processo(j.telvo2, [], { env });
    try {
      const linha = await p.esperar((l) => /^ID deste computador: \d{3} \d{3} \d{3}/.test(l.texto || ''), 20000);
      assert.ok(linha, 'o ID não apareceu no terminal: ' + p.stderr().slice(-1500));
      const id = /(\d{3}) (\d{3}) (\d{3})/.exec(linha.texto).slice(1).join('');
      const tec = m.parDeChaves();
      const s = await m.pedirSessao(id, banca.id.base, tec);
      const pagina = await banca.nav.pagina();
      const fim = m.tecnico(pagina, { bilhete: s.bilhete, sessao: s.sessao, edicao: 'zav',
        chaveAgente: j.chaveDoBilhete(s.bilhete), chaveTecnicoJwk: tec.jwk });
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
      const filhos = j.descendentes(p.p.pid);
      p.p.kill('SIGTERM');
      const saiu = await Promise.race([p.saiu, m.esperaMs(15000).then(() => 'tempo')]);
      if (saiu === 'tempo') await p.parar();
      rmSync(perfil, { recursive: true, force: true });
      assert.equal(saiu, 0, 'telvo2 não terminou limpo no Ctrl+C');
      assert.deepEqual(filhos.filter((f) => j.vivo(f.pid)), []);
    }
  });
}
