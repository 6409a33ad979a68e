// The main window end to end, distributable edition (a build configured with
// -DTELVO_EDICAO=distribuivel; skipped otherwise): telvo2 with no argument
// under X, our relay and ID server on loopback, a dialler that dials its ID
// and chromium as the technician, inside a network namespace with only
// loopback. The settings go through the window's page and its file; the
// one-time password shown in the window lets one technician in and is
// replaced after the attempt, so it never serves twice.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { dentroDoNamespace } from './paginas/comum.mjs';
import * as m from './paginas/agente/mesa.mjs';
import * as j from './paginas/principal/janela.mjs';

if (dentroDoNamespace(fileURLToPath(import.meta.url), 'TELVO_NS_PRINCIPAL_DIST', {
  nome: 'janela principal (distribuível): telvo2 de ponta a ponta dentro de unshare -n',
  desligar: 'TELVO_PRINCIPAL_PONTA',
  faltando: () => (j.edicaoDoBuild() !== 'distribuivel' ? 'o build é da edição do fabricante'
    : !process.env.DISPLAY ? 'sem DISPLAY'
      : !m.pronto() || !m.temDist() || !j.temJanela() ? 'faltam telvo2/telvo_fechar_janela/servidores/discador (TELVO_BUILD) ou /usr/bin/chromium' : ''),
  prazoMs: 600000,
})) {
  const banca = m.montarBancada('telvo-principal-dist-e2e-', { porta: 47444 });

  async function discar(janela, id, senha) {
    const d = await m.discar(banca.id.base, id, m.sementeDoDiscador('ana'));
    const pagina = await banca.nav.pagina();
    const fim = m.tecnicoDist(pagina, { bilhete: d.bilhete, sessao: d.sessao, senha, prazoMs: 30000 });
    return { pagina, fim, quem: d.quem };
  }

  test('distribuível: configurações pela página e pelo arquivo; a senha de uso único da janela entra uma vez só', async () => {
    await j.comJanela(async (janela, id, perfil) => {
      // "Com permissão ou senha", set in the settings screen, lands in the file.
      await janela.avaliar(() => {
        const s = document.querySelector('[data-chave=aceite]');
        s.value = 'os_dois';
        s.dispatchEvent(new Event('change'));
      });
      assert.equal(await j.ate(() => janela.texto('ajustes-situacao').then((t) => t === 'Salvo.' && t)), 'Salvo.');
      const arquivo = join(perfil, '.local', 'share', 'telvo2', 'config.json');
      assert.equal(JSON.parse(readFileSync(arquivo, 'utf8')).aceite, 'os_dois');
      const senha = await janela.texto('senha-unica');
      assert.match(senha, /^[2-9a-z]{4}-[2-9a-z]{4}$/);
      await janela.capturar('janela-distribuivel');

      // The right one-time password lets the technician in without asking.
      let { pagina, fim, quem } = await discar(janela, id, senha);
      let r = await fim;
      assert.ok(r.liberado, 'não liberou: ' + r.erro + ' / ' + janela.p.stderr().slice(-1500));
      assert.ok(await j.ate(() => janela.visivel('faixa')), 'a faixa não apareceu');
      assert.equal(await janela.texto('faixa-quem'), quem);
      await pagina.evaluate(() => window.sair());
      assert.ok(await j.ate(async () => !(await janela.visivel('faixa'))), 'a faixa ficou depois do fim');
      await pagina.close();

      // After the attempt the window shows a new password; the old one no
      // longer opens anything (the person is asked, and refuses).
      const nova = await j.ate(async () => { const t = await janela.texto('senha-unica'); return t !== senha && t; });
      assert.ok(nova, 'a senha de uso único não mudou');
      ({ pagina, fim } = await discar(janela, id, senha));
      assert.ok(await j.ate(() => janela.visivel('pedido'), 20000), 'com a senha velha a pessoa não foi perguntada');
      assert.match(await janela.texto('pedido-texto'), new RegExp('^O computador ' + quem.replace(/(\d{3})(?=\d)/g, '$1 ') + ' quer acessar'));
      await janela.clicar('pedido-recusar');
      r = await fim;
      assert.ok(!r.liberado, 'a senha velha entrou');
      await pagina.close();
    });
  });
}
